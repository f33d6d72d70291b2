// Page script: texts and languages, line translation, and the flows of the main page.
// German and English texts of the page, one entry per key in both dictionaries.
export const TEXTS = {
  de: {
    backupProfile: 'Backup-Profil:',
    newProfile: 'Neues Profil',
    duplicateProfile: 'Duplizieren',
    renameProfile: 'Umbenennen',
    deleteProfile: 'Löschen',
    newProfilePrompt: 'Name für das neue Backup-Profil:',
    duplicateProfilePrompt: 'Name für die Kopie des Backup-Profils:',
    renameProfilePrompt: 'Neuer Name für das Backup-Profil:',
    deleteProfilePrompt: 'Profil „{0}“ löschen? Bereits vorhandene Backups auf dem Ziel bleiben erhalten.',
    profileCreated: 'Backup-Profil erstellt:',
    profileSelected: 'Backup-Profil ausgewählt:',
    profileName: 'Profilname',
    profileDialogNew: 'Neues Backup-Profil',
    profileDialogDuplicate: 'Backup-Profil duplizieren',
    profileDialogRename: 'Backup-Profil umbenennen',
    backupDeltaNew: 'neu',
    backupDeltaReused: 'übernommen',
    softwareInventory: 'Software-Inventar',
    backupHomebrew: 'Homebrew-Paketliste sichern (Homebrew erforderlich)',
    backupMas: 'App-Store-Liste sichern (mas erforderlich)',
    backupHomebrewCache: 'Vollständigen Homebrew Download-Cache sichern',
    homebrewCacheHint: 'Ermöglicht Offline-Installationen beim Wiederherstellen',
    safariSettings: 'Safari-Einstellungen',
    backupSafariSettings: 'Safari-Einstellungen sichern',
    safariSettingsHint: 'Lesezeichen, Leseliste, Erweiterungen, Top Sites',
    unattendedBackup: 'Unbeaufsichtigtes Backup',
    keepSessionUnlocked: 'Monitor darf ausgehen, Sitzung für Backup entsperrt halten',
    keepSessionUnlockedHint: 'Verzögert die Passwortsperre nur während des Backups und stellt deine bisherige Einstellung danach wieder her.',
    throttleTitle: 'Durchsatzbegrenzung',
    throttleEnabled: 'Lese-/Schreibdurchsatz auf das Backup-Ziel begrenzen',
    throttleMbPerS: 'Maximal (MB/s)',
    throttleHint: 'Für externe SSDs, deren USB-Controller bei vollem Tempo überhitzt und ausgeworfen wird. Gilt für Backup, Prüfung und Wiederherstellung dieses Profils.',
    gentleSyncEnabled: 'Laufwerks-Cache nicht erzwungen leeren (schont USB-Gehäuse)',
    gentleSyncHint: 'Beim Abschließen eines Archivs verlangt macOS sonst vom Laufwerk, seinen Schreib-Cache vollständig zu leeren (F_FULLFSYNC). Manche USB-NVMe-Gehäuse setzen sich dabei zurück und werden ausgeworfen. Mit dieser Option werden die Daten weiterhin an das Laufwerk übergeben, der erzwungene Cache-Flush entfällt jedoch – bei einem Stromausfall in genau diesem Moment könnte das letzte Archiv unvollständig sein.',
    browserSettings: 'Browser-Einstellungen',
    backupChromeSettings: 'Chrome-Profile sichern',
    chromeSettingsHint: 'Einstellungen, Lesezeichen und Erweiterungen aller lokalen Profile',
    backupFirefoxSettings: 'Firefox-Profile sichern',
    firefoxSettingsHint: 'Einstellungen, Lesezeichen und Erweiterungen aller lokalen Profile',
    restoreChromeSettings: 'Google Chrome-Einstellungen',
    restoreFirefoxSettings: 'Firefox-Einstellungen',
    footer: 'Sichere Datensicherung für deinen Mac',
    changeLanguage: 'Sprache wechseln',
    changeTheme: 'Design wechseln',
    checkForUpdates: 'Nach Updates suchen',
    updateTitle: 'Software-Aktualisierung',
    updateUpToDate: 'Tessary {0} ist aktuell.',
    updateAvailable: 'Version {0} ist verfügbar. Installiert ist {1}.\n\nJetzt laden und installieren?',
    updateInstall: 'Laden und installieren',
    updateLater: 'Später',
    updatePreparing: 'Tessary – Update wird vorbereitet …',
    updateDownloading: 'Tessary – Update wird geladen … {0} %',
    updateInstalling: 'Tessary – Update wird installiert …',
    updateDone: 'Version {0} wurde installiert. Tessary startet jetzt neu.',
    updateRestart: 'Neu starten',
    updateFailed: 'Update-Prüfung fehlgeschlagen.',
    updateBusy: 'Updates können erst installiert werden, wenn kein Backup, keine Prüfung und keine Wiederherstellung läuft.',
    refreshVolumes: 'Volumes aktualisieren',
    chooseDirectory: 'Verzeichnis auswählen',
    quickRestoreHint: 'Installiert zuerst essentielle Pakete (git, vim, python, node, VS Code, iTerm2 usw.)',
    resumeTitle: 'Backup fortsetzen?',
    resume: 'Fortsetzen',
    startNew: 'Neu starten',
    resumePrompt: 'Ein abgebrochenes Backup vom {0} wurde gefunden ({1} Einträge, {2} MB bereits gesichert).\n\nFortsetzen? (Nein = neues Backup starten)',
    discardTitle: 'Altes Backup verwerfen?',
    discard: 'Verwerfen',
    keep: 'Behalten',
    discardPrompt: 'Abgebrochenes Backup {0} verwerfen?',
    resumeLog: '♻️ Setze Backup {0} fort ({1} Items bereits erledigt)',
    restoreTestDescription: 'Ein Element in einen Test-Ordner extrahieren. Bestehende Dateien und Originalpfade bleiben unverändert.',
    restoreTestItem: 'Element aus Backup wählen:',
    restoreTestDestination: 'Zielordner für Test-Extraktion:',
    notChosen: '(noch nicht gewählt)',
    chooseFolder: 'Ordner wählen…',
    restoreTestFolderHint: 'Im gewählten Ordner wird ein Unterordner test-restore_<timestamp>_<archiv>/ angelegt.',
    start: 'Starten',
    loadingItems: '– Wird geladen… –',
    chooseItem: '– Bitte wählen –',
    noTestItems: '⚠️ Kein test-restore-fähiges Item in diesem Backup gefunden.',
    chooseTestDestination: 'Zielordner für Test-Restore wählen',
    selectOneItem: '⚠️ Bitte ein Element auswählen.',
    selectDestination: '⚠️ Bitte einen Zielordner auswählen.',
    missingBackupTarget: '⚠️ Backup oder Zielpfad fehlt.',
    restoreTestRunning: '🧪 Test-Restore läuft...',
    restoreTestComplete: '🧪 Test-Restore abgeschlossen',
    restoreTestFailed: '❌ Test-Restore fehlgeschlagen',
    ready: 'Bereit',
    backupTarget: 'Backup-Ziel',
    volume: 'Volume:',
    pleaseSelect: 'Bitte wählen...',
    targetDirectory: 'Zielverzeichnis:',
    notSelected: 'Nicht ausgewählt',
    foldersToBackup: 'Zu sichernde Ordner',
    addFolder: 'Ordner hinzufügen',
    addUserFolder: 'Benutzerordner...',
    reset: 'Zurücksetzen',
    actions: 'Aktionen',
    createBackup: 'Backup erstellen',
    cancel: 'Abbrechen',
    restore: 'Wiederherstellen',
    existingBackups: 'Vorhandene Backups',
    deleteBackup: 'Löschen',
    confirmDeleteBackup: 'Backup wirklich löschen?',
    backupDeleted: 'Backup gelöscht',
    deleteError: 'Fehler beim Löschen:',
    selectBackup: 'Backup wählen...',
    showFiles: 'Dateien anzeigen',
    showManualApps: 'Manuelle Apps',
    manualAppsTitle: 'Manuell installierte Apps',
    manualAppsDescription: 'Diese Apps wurden nicht über Homebrew oder den App Store installiert und müssen manuell heruntergeladen werden:',
    noManualApps: 'Keine manuell installierten Apps gefunden.',
    manualAppsError: 'Fehler beim Laden der manuellen Apps:',
    selectBackupForManualApps: 'Bitte wählen Sie zuerst ein Backup aus!',
    verify: 'Verifizieren',
    protocol: 'Protokoll',
    copy: 'Kopieren',
    save: 'Speichern',
    delete: 'Löschen',
    settings: 'Einstellungen',
    defaultFolders: 'Standard-Ordner',
    defaultFoldersHint: 'Diese Ordner werden beim Zurücksetzen verwendet:',
    externalVolumes: 'Externe Volumes',
    networkVolumes: 'Netzwerk- und Cloud-Mounts',
    internalVolumes: 'Interne Volumes',
    noBackups: 'Keine Backups vorhanden',
    selectTargetFirst: 'Bitte zuerst ein Ziel wählen',
    backupRunning: 'Backup läuft...',
    startingBackup: 'Starte Backup...',
    progressUnknown: 'Fortschritt wird ermittelt – Vorgang läuft',
    progressOverall: 'Gesamtfortschritt',
    backupComplete: 'Backup abgeschlossen!',
    backupFailed: 'Backup fehlgeschlagen!',
    backupCancelled: 'Backup abgebrochen!',
    verifyCancelled: 'Verifizierung abgebrochen!',
    verifyRunning: 'Verifizierung läuft...',
    cancelling: 'Abbruch läuft …',
    configLoaded: 'Konfiguration geladen.',
    defaultConfigUsed: 'Standardkonfiguration verwendet.',
    volumesFound: 'eingehängte Backup-Ziele gefunden (Time Machine ausgeschlossen).',
    folderAdded: 'Ordner hinzugefügt:',
    folderReset: 'Ordnerliste auf Standardwerte zurückgesetzt.',
    selectError: 'Fehler beim Auswählen:',
    copySuccess: 'Protokoll in Zwischenablage kopiert.',
    copyError: 'Fehler beim Kopieren:',
    saveSuccess: 'Protokoll gespeichert:',
    saveError: 'Fehler beim Speichern:',
    logCleared: 'Protokoll gelöscht.',
    started: 'Tessary gestartet.',
    homebrewFound: 'Homebrew gefunden.',
    homebrewNotInstalled: 'Homebrew nicht installiert.',
    masFound: 'Mac App Store CLI (mas) gefunden.',
    masNotInstalled: 'Mac App Store CLI (mas) nicht installiert.',
    homebrewCheckFailed: 'Homebrew-Check fehlgeschlagen.',
    backupNotification: 'Backup abgeschlossen',
    backupNotificationBody: 'Das Backup wurde erfolgreich erstellt.',
    selectRestoreBackup: 'Bitte ein Backup zum Wiederherstellen auswählen!',
    selectTestBackup: 'Bitte ein Backup für den Test auswählen!',
    verifyStarted: 'Hash-Verifizierung für Backup',
    selectFilesBackup: 'Bitte ein Backup auswählen!',
    filesLoading: 'Dateiliste wird geladen...',
    selectVolumeFirst: 'Bitte zuerst ein Volume auswählen.',
    backupTargetSet: 'Backup-Ziel:',
    backupVolumeDetected: '📀 Backup-Medium erkannt',
    backupVolumeDetectedMsg: 'Backup-Volume erkannt: {name} ({count} Backups). Möchten Sie direkt zur Wiederherstellung wechseln?',
    restoreModeActivated: '🔄 Restore-Modus aktiviert – Volume automatisch ausgewählt.',
    selectBackupTarget: 'Bitte ein Backup-Ziel auswählen!',
    settingsSaved: 'Einstellungen gespeichert.',
    freeSpace: 'frei',
    selectUserFolder: 'Benutzerordner auswählen',
    currentUser: 'Aktueller Benutzer',
    otherUsers: 'Andere Benutzer',
    selectSubfolder: 'Unterordner auswählen',
    close: 'Schließen',
    noPermissionHint: 'Für Ordner anderer Benutzer ist Full Disk Access erforderlich.',
    fullDiskAccessRequired: 'Full Disk Access erforderlich',
    fullDiskAccessHint: 'Um Ordner anderer Benutzer zu sichern, aktiviere Full Disk Access in den Systemeinstellungen. Nach dem Aktivieren muss die App neu gestartet werden.',
    openSettings: 'Einstellungen öffnen',
    restartApp: 'App neu starten',
    fullDiskAccessGranted: 'Full Disk Access ist aktiviert.',
    fullDiskAccessMissing: '⚠️ Eingeschränkter Zugriff – Full Disk Access fehlt.',
    checkingAccess: 'Prüfe Zugriffsrechte...',
    permissionDenied: 'Zugriff verweigert:',
    systemConfigsAdded: 'System-Konfigurationspfade hinzugefügt:',
    systemConfigsHint: 'Wichtige Konfig-Dateien für schnelle Wiederherstellung',
    appSettingsTitle: 'App-Einstellungen',
    appSettingsVscode: 'VS Code: Einstellungen, Profile, Snippets und Erweiterungsliste',
    appSettingsChatgpt: 'ChatGPT: lokale App-Einstellungen',
    appSettingsCodex: 'Codex: Konfiguration, Regeln und eigene Skills',
    appSettingsHint: 'Vorhandene Einstellungen werden vor jedem Backup automatisch erkannt, auch bei später installierten Apps. Fehlende optionale Pfade werden nicht hinzugefügt. Gemeinsam genutzte Einstellungen werden einmal ergänzt; manuell ausgewählte Ordner bleiben unabhängig von den Checkboxen enthalten.',
    appSettingsScope: 'ChatGPT, Codex und VS Code vor dem Backup schließen. Diese Optionen sichern Einstellungen, keinen vollständigen Chatverlauf, keine Arbeitskopien und keine Online-Kontodaten. Installierte Plugin-Dateien und Anmeldedaten unter ~/.codex sind nicht Teil dieser Option.',
    appSettingsPaths: 'Erkannte Einstellungspfade anzeigen',
    appSettingsDetecting: 'Suche lokale Einstellungen …',
    appSettingsFound: 'Einstellungspfade gefunden',
    appSettingsAbsent: 'Keine lokalen Einstellungen gefunden – automatische Prüfung beim nächsten Backup.',
    appSettingsDetectError: 'Einstellungspfade konnten nicht vollständig geprüft werden.',
    restoreModalTitle: 'Wiederherstellung',
    selectItemsToRestore: 'Elemente zur Wiederherstellung auswählen:',
    overwriteExisting: 'Bestehende Dateien überschreiben',
    overwriteHint: 'Wenn deaktiviert, werden existierende Dateien übersprungen',
    startRestore: 'Wiederherstellen',
    cancelRestore: 'Abbrechen',
    selectAll: 'Alle auswählen',
    deselectAll: 'Alle abwählen',
    restoreComplete: 'Wiederherstellung abgeschlossen',
    restoreWithErrors: 'Wiederherstellung mit Fehlern beendet',
    restoreNothingChanged: 'Keine Änderungen – vorhandene Elemente übersprungen',
    backupNotVerified: 'noch nicht verifiziert',
    backupVerified: '✓ verifiziert',
    backupInvalid: 'Metadaten ungültig oder unvollständig',
    operationBusy: 'Ein Vorgang läuft bereits. Bitte warten.',
    restoredItems: 'Wiederhergestellt',
    skippedItems: 'Übersprungen',
    errorItems: 'Fehler',
    restoring: 'Wiederherstellen von',
    noItemsSelected: 'Keine Elemente ausgewählt!',
    loadBackupDetailsError: 'Fehler beim Laden der Backup-Details:',
    noBackupOrTargetSelected: 'Kein Backup oder Ziel ausgewählt',
    quickRestoreStarted: 'Quick-Restore gestartet...',
    quickRestoreInstalling: 'Installiert: git, vim, python, node, curl, wget, VS Code, iTerm2, etc.',
    quickRestoreProgress: 'Quick-Restore: Installiere essentielle Pakete...',
    quickRestoreError: 'Quick-Restore-Fehler:',
    installed: 'Installiert',
    skipped: 'Übersprungen',
    errors: 'Fehler',
    preparingRestore: 'Bereite Wiederherstellung vor...',
    restoreError: 'Restore-Fehler:',
    restoreErrorProgress: 'Fehler bei Wiederherstellung',
    quickRestoreErrorProgress: 'Fehler bei Quick-Restore',
    items: 'Elemente',
    appsFound: 'Apps gefunden',
    deletingBackup: 'Lösche Backup',
    help: 'Hilfe',
    helpTitle: 'Hilfe – Anleitung',
    licenseDataTitle: 'Registrierungsdaten',
    licenseDataDescription: 'Registrierungsdaten für manuell installierte Apps:',
    licenseRegisteredName: 'Name',
    licenseLicenseKey: 'Lizenzschlüssel',
    licenseNotes: 'Notizen',
    licenseSave: 'Speichern',
    licenseCancel: 'Abbrechen',
    licenseSaved: 'Registrierungsdaten gespeichert.',
    licenseSaveError: 'Fehler beim Speichern der Registrierungsdaten:',
    licenseLoadError: 'Fehler beim Laden der Registrierungsdaten:',
    licenseNoApps: 'Keine manuell installierten Apps gefunden.',
    licenseFilter: 'Apps filtern...',
    licenseStats: '{filled} von {total} Apps mit Registrierungsdaten',
    licenseBtn: '🔑 Lizenzen',
    selectBackupForLicense: 'Bitte wählen Sie zuerst ein Backup aus!',
    filesHeader: 'Dateiliste',
    filesBackupTime: 'Backup-Zeitpunkt',
    filesStartTime: 'Beginn',
    filesEndTime: 'Ende',
    filesDuration: 'Dauer',
    filesSeconds: 'Sekunden',
    filesItems: 'Einträge',
    filesTotalOriginal: 'Original gesamt',
    filesTotalArchive: 'Archiv gesamt',
    completed: 'abgeschlossen',
    error: 'Fehler',
    selectBackupFirst: 'Bitte zuerst ein Backup auswählen!',
  },
  en: {
    backupProfile: 'Backup profile:',
    newProfile: 'New profile',
    duplicateProfile: 'Duplicate',
    renameProfile: 'Rename',
    deleteProfile: 'Delete',
    newProfilePrompt: 'Name for the new backup profile:',
    duplicateProfilePrompt: 'Name for the copied backup profile:',
    renameProfilePrompt: 'New name for the backup profile:',
    deleteProfilePrompt: 'Delete profile “{0}”? Existing backups on the target remain unchanged.',
    profileCreated: 'Backup profile created:',
    profileSelected: 'Backup profile selected:',
    profileName: 'Profile name',
    profileDialogNew: 'New backup profile',
    profileDialogDuplicate: 'Duplicate backup profile',
    profileDialogRename: 'Rename backup profile',
    backupDeltaNew: 'new',
    backupDeltaReused: 'reused',
    softwareInventory: 'Software inventory',
    backupHomebrew: 'Back up Homebrew package list (requires Homebrew)',
    backupMas: 'Back up App Store list (requires mas)',
    backupHomebrewCache: 'Back up the complete Homebrew download cache',
    homebrewCacheHint: 'Enables offline installations when restoring',
    safariSettings: 'Safari settings',
    backupSafariSettings: 'Back up Safari settings',
    safariSettingsHint: 'Bookmarks, Reading List, extensions, Top Sites',
    unattendedBackup: 'Unattended backup',
    keepSessionUnlocked: 'Allow display sleep and keep the session unlocked for backup',
    keepSessionUnlockedHint: 'Delays the password lock only while the backup runs, then restores your previous setting.',
    throttleTitle: 'Throughput limit',
    throttleEnabled: 'Limit read/write throughput to the backup target',
    throttleMbPerS: 'Maximum (MB/s)',
    throttleHint: 'For external SSDs whose USB controller overheats and gets ejected at full speed. Applies to backup, verification and restore for this profile.',
    gentleSyncEnabled: 'Do not force the drive cache to flush (protects USB enclosures)',
    gentleSyncHint: 'When an archive is finalized, macOS otherwise asks the drive to flush its entire write cache (F_FULLFSYNC). Some USB NVMe enclosures reset and get ejected at that point. With this option the data is still handed to the drive, but the forced cache flush is skipped – if power is lost at exactly that moment, the last archive could be incomplete.',
    browserSettings: 'Browser settings',
    backupChromeSettings: 'Back up Chrome profiles',
    chromeSettingsHint: 'Settings, bookmarks and extensions from all local profiles',
    backupFirefoxSettings: 'Back up Firefox profiles',
    firefoxSettingsHint: 'Settings, bookmarks and extensions from all local profiles',
    restoreChromeSettings: 'Google Chrome settings',
    restoreFirefoxSettings: 'Firefox settings',
    footer: 'Secure backups for your Mac',
    changeLanguage: 'Change language',
    changeTheme: 'Change theme',
    checkForUpdates: 'Check for updates',
    updateTitle: 'Software Update',
    updateUpToDate: 'Tessary {0} is up to date.',
    updateAvailable: 'Version {0} is available. You have {1}.\n\nDownload and install now?',
    updateInstall: 'Download and install',
    updateLater: 'Later',
    updatePreparing: 'Tessary – Preparing update …',
    updateDownloading: 'Tessary – Downloading update … {0} %',
    updateInstalling: 'Tessary – Installing update …',
    updateDone: 'Version {0} has been installed. Tessary will now restart.',
    updateRestart: 'Restart',
    updateFailed: 'Update check failed.',
    updateBusy: 'Updates can only be installed when no backup, check or restore is running.',
    refreshVolumes: 'Refresh volumes',
    chooseDirectory: 'Choose directory',
    quickRestoreHint: 'Installs essential packages first (git, vim, python, node, VS Code, iTerm2, etc.)',
    resumeTitle: 'Resume backup?',
    resume: 'Resume',
    startNew: 'Start new',
    resumePrompt: 'An interrupted backup from {0} was found ({1} items, {2} MB already backed up).\n\nResume? (No = start a new backup)',
    discardTitle: 'Discard old backup?',
    discard: 'Discard',
    keep: 'Keep',
    discardPrompt: 'Discard interrupted backup {0}?',
    resumeLog: '♻️ Resuming backup {0} ({1} items already completed)',
    restoreTestDescription: 'Extract one item to a test folder. Existing files and original paths remain unchanged.',
    restoreTestItem: 'Select backup item:',
    restoreTestDestination: 'Destination for test extraction:',
    notChosen: '(not selected yet)',
    chooseFolder: 'Choose folder…',
    restoreTestFolderHint: 'A test-restore_<timestamp>_<archive>/ subfolder is created in the selected folder.',
    start: 'Start',
    loadingItems: '– Loading… –',
    chooseItem: '– Select an item –',
    noTestItems: '⚠️ No item suitable for a test restore was found in this backup.',
    chooseTestDestination: 'Choose test restore destination',
    selectOneItem: '⚠️ Please select an item.',
    selectDestination: '⚠️ Please select a destination folder.',
    missingBackupTarget: '⚠️ Backup or destination path is missing.',
    restoreTestRunning: '🧪 Test restore running...',
    restoreTestComplete: '🧪 Test restore completed',
    restoreTestFailed: '❌ Test restore failed',
    ready: 'Ready',
    backupTarget: 'Backup Target',
    volume: 'Volume:',
    pleaseSelect: 'Please select...',
    targetDirectory: 'Target Directory:',
    notSelected: 'Not selected',
    foldersToBackup: 'Folders to Backup',
    addFolder: 'Add Folder',
    addUserFolder: 'User Folder...',
    reset: 'Reset',
    actions: 'Actions',
    createBackup: 'Create Backup',
    cancel: 'Cancel',
    restore: 'Restore',
    existingBackups: 'Existing Backups',
    deleteBackup: 'Delete',
    confirmDeleteBackup: 'Really delete backup?',
    backupDeleted: 'Backup deleted',
    deleteError: 'Error deleting:',
    selectBackup: 'Select backup...',
    showFiles: 'Show Files',
    showManualApps: 'Manual Apps',
    manualAppsTitle: 'Manually Installed Apps',
    manualAppsDescription: 'These apps were not installed via Homebrew or App Store and need to be downloaded manually:',
    noManualApps: 'No manually installed apps found.',
    manualAppsError: 'Error loading manual apps:',
    selectBackupForManualApps: 'Please select a backup first!',
    verify: 'Verify',
    protocol: 'Log',
    copy: 'Copy',
    save: 'Save',
    delete: 'Delete',
    settings: 'Settings',
    defaultFolders: 'Default Folders',
    defaultFoldersHint: 'These folders are used when resetting:',
    externalVolumes: 'External Volumes',
    networkVolumes: 'Network and cloud mounts',
    internalVolumes: 'Internal Volumes',
    noBackups: 'No backups available',
    selectTargetFirst: 'Please select a target first',
    backupRunning: 'Backup running...',
    startingBackup: 'Starting backup...',
    progressUnknown: 'Determining progress – operation running',
    progressOverall: 'Overall progress',
    backupComplete: 'Backup complete!',
    backupFailed: 'Backup failed!',
    backupCancelled: 'Backup cancelled!',
    verifyCancelled: 'Verification cancelled!',
    verifyRunning: 'Verification running...',
    cancelling: 'Cancelling …',
    configLoaded: 'Configuration loaded.',
    defaultConfigUsed: 'Default configuration used.',
    volumesFound: 'mounted backup targets found (Time Machine excluded).',
    folderAdded: 'Folder added:',
    folderReset: 'Folder list reset to default.',
    selectError: 'Selection error:',
    copySuccess: 'Log copied to clipboard.',
    copyError: 'Copy error:',
    saveSuccess: 'Log saved:',
    saveError: 'Save error:',
    logCleared: 'Log cleared.',
    started: 'Tessary started.',
    homebrewFound: 'Homebrew found.',
    homebrewNotInstalled: 'Homebrew not installed.',
    masFound: 'Mac App Store CLI (mas) found.',
    masNotInstalled: 'Mac App Store CLI (mas) not installed.',
    homebrewCheckFailed: 'Homebrew check failed.',
    backupNotification: 'Backup Complete',
    backupNotificationBody: 'The backup was successfully created.',
    selectRestoreBackup: 'Please select a backup to restore!',
    selectTestBackup: 'Please select a backup for testing!',
    verifyStarted: 'Hash verification for backup',
    selectFilesBackup: 'Please select a backup!',
    filesLoading: 'Loading file list...',
    selectVolumeFirst: 'Please select a volume first.',
    backupTargetSet: 'Backup target:',
    backupVolumeDetected: '📀 Backup medium detected',
    backupVolumeDetectedMsg: 'Backup volume detected: {name} ({count} backups). Would you like to switch to restore mode?',
    restoreModeActivated: '🔄 Restore mode activated – volume auto-selected.',
    selectBackupTarget: 'Please select a backup target!',
    settingsSaved: 'Settings saved.',
    freeSpace: 'free',
    selectUserFolder: 'Select User Folder',
    currentUser: 'Current User',
    otherUsers: 'Other Users',
    selectSubfolder: 'Select Subfolder',
    close: 'Close',
    noPermissionHint: 'Full Disk Access is required for other users\' folders.',
    fullDiskAccessRequired: 'Full Disk Access Required',
    fullDiskAccessHint: 'To backup folders of other users, enable Full Disk Access in System Settings. After enabling, the app must be restarted.',
    openSettings: 'Open Settings',
    restartApp: 'Restart App',
    fullDiskAccessGranted: 'Full Disk Access is enabled.',
    fullDiskAccessMissing: '⚠️ Limited access – Full Disk Access missing.',
    checkingAccess: 'Checking access rights...',
    permissionDenied: 'Access denied:',
    systemConfigsAdded: 'System config paths added:',
    systemConfigsHint: 'Important config files for quick restore',
    appSettingsTitle: 'App settings',
    appSettingsVscode: 'VS Code: settings, profiles, snippets and extension list',
    appSettingsChatgpt: 'ChatGPT: local app settings',
    appSettingsCodex: 'Codex: configuration, rules and custom skills',
    appSettingsHint: 'Existing settings are detected before each backup, including apps installed later. Missing optional paths are not added. Shared settings are added once; manually selected folders remain included independently of these checkboxes.',
    appSettingsScope: 'Close ChatGPT, Codex and VS Code before backup. These options save settings, not a full chat history, working copies or online account data. Installed plugin files and credentials under ~/.codex are not part of this option.',
    appSettingsPaths: 'Show detected settings paths',
    appSettingsDetecting: 'Looking for local settings …',
    appSettingsFound: 'settings paths found',
    appSettingsAbsent: 'No local settings found – checked again at the next backup.',
    appSettingsDetectError: 'Settings paths could not be fully checked.',
    restoreModalTitle: 'Restore',
    selectItemsToRestore: 'Select items to restore:',
    overwriteExisting: 'Overwrite existing files',
    overwriteHint: 'If disabled, existing files will be skipped',
    startRestore: 'Restore',
    cancelRestore: 'Cancel',
    selectAll: 'Select all',
    deselectAll: 'Deselect all',
    restoreComplete: 'Restore complete',
    restoreWithErrors: 'Restore finished with errors',
    restoreNothingChanged: 'No changes – existing items skipped',
    backupNotVerified: 'not yet verified',
    backupVerified: '✓ verified',
    backupInvalid: 'invalid or incomplete metadata',
    operationBusy: 'An operation is already running. Please wait.',
    restoredItems: 'Restored',
    skippedItems: 'Skipped',
    errorItems: 'Errors',
    restoring: 'Restoring',
    noItemsSelected: 'No items selected!',
    loadBackupDetailsError: 'Error loading backup details:',
    noBackupOrTargetSelected: 'No backup or target selected',
    quickRestoreStarted: 'Quick-Restore started...',
    quickRestoreInstalling: 'Installing: git, vim, python, node, curl, wget, VS Code, iTerm2, etc.',
    quickRestoreProgress: 'Quick-Restore: Installing essential packages...',
    quickRestoreError: 'Quick-Restore error:',
    installed: 'Installed',
    skipped: 'Skipped',
    errors: 'Errors',
    preparingRestore: 'Preparing restore...',
    restoreError: 'Restore error:',
    restoreErrorProgress: 'Restore error',
    quickRestoreErrorProgress: 'Quick-Restore error',
    items: 'items',
    appsFound: 'apps found',
    deletingBackup: 'Deleting backup',
    help: 'Help',
    helpTitle: 'Help – Guide',
    licenseDataTitle: 'Registration Data',
    licenseDataDescription: 'Registration data for manually installed apps:',
    licenseRegisteredName: 'Name',
    licenseLicenseKey: 'License Key',
    licenseNotes: 'Notes',
    licenseSave: 'Save',
    licenseCancel: 'Cancel',
    licenseSaved: 'Registration data saved.',
    licenseSaveError: 'Error saving registration data:',
    licenseLoadError: 'Error loading registration data:',
    licenseNoApps: 'No manually installed apps found.',
    licenseFilter: 'Filter apps...',
    licenseStats: '{filled} of {total} apps with registration data',
    licenseBtn: '🔑 Licenses',
    selectBackupForLicense: 'Please select a backup first!',
    filesHeader: 'File list',
    filesBackupTime: 'Backup time',
    filesStartTime: 'Start',
    filesEndTime: 'End',
    filesDuration: 'Duration',
    filesSeconds: 'seconds',
    filesItems: 'items',
    filesTotalOriginal: 'Total original',
    filesTotalArchive: 'Total archive',
    completed: 'complete',
    error: 'Error',
    selectBackupFirst: 'Please select a backup first!',
  },
};

// Backend and page lines with their translation; {n} stands for any text.
export const LINE_PAIRS = [
  ['Sprache: Deutsch', 'Language: English'],
  ['{0} beschreibbare Volumes gefunden (Time Machine ausgeschlossen).', '{0} writable volumes found (Time Machine excluded).'],
  ['{0} eingehängte Backup-Ziele gefunden (Time Machine ausgeschlossen).', '{0} mounted backup targets found (Time Machine excluded).'],
  ['♻️  Resume-Modus: {0} bereits gesicherte Einträge aus {1}', '♻️  Resume mode: {0} previously saved items from {1}'],
  ['⏭️  Keine Änderungen in {0} – Archiv übernommen aus {1}', '⏭️  No changes in {0} – archive reused from {1}'],
  ['⚠️  Archiv-Wiederverwendung fehlgeschlagen für {0} – erstelle neu', '⚠️  Archive reuse failed for {0} – creating a new archive'],
  ['Archiviere {0}...', 'Archiving {0}...'],
  ['❌ Konnte Backup-Inhalt nicht lesen: {0}', '❌ Could not read backup contents: {0}'],
  ['❌ Ordner-Auswahl fehlgeschlagen: {0}', '❌ Folder selection failed: {0}'],
  ['✅ Test-Restore OK: {0} Dateien, {1}', '✅ Test restore OK: {0} files, {1}'],
  ['   📁 Entpackt nach: {0}', '   📁 Extracted to: {0}'],
  ['❌ Test-Restore Fehler: {0}', '❌ Test restore error: {0}'],
  ['Backup vollständig; Aktualisierung der Latest-Verknüpfung fehlgeschlagen: {0}', 'Backup complete; updating the latest link failed: {0}'],
  ['Backup wird vorbereitet', 'Preparing backup'],
  ['Backup wird vorbereitet...', 'Preparing backup...'],
  ['Software-Inventar erfassen', 'Collecting software inventory'],
  ['Unveränderlichen APFS-Sicherungsstand erstellen', 'Creating an immutable APFS snapshot'],
  ['Zugriff auf alle Quelldateien prüfen', 'Checking access to all source files'],
  ['Quelldateien lesen und prüfen: {0}', 'Reading and checking source files: {0}'],
  ['Quelländerungen prüfen: {0}', 'Checking source changes: {0}'],
  ['Archiv erstellen und komprimieren: {0}', 'Creating and compressing archive: {0}'],
  ['Archivstruktur und Kompression prüfen', 'Checking archive structure and compression'],
  ['Archiv-Dateiinhalte im Datenstrom prüfen', 'Verifying archived file contents as a stream'],
  ['Rückgelesene Dateiattribute prüfen: {0}', 'Verifying restored file attributes: {0}'],
  ['Rückgelesene Dateiinhalte prüfen: {0}', 'Verifying restored file contents: {0}'],
  ['Archiv entpacken / macOS-Dateiattribute und Rechte setzen', 'Extracting archive / restoring macOS attributes and permissions'],
  ['Archiv entpacken / macOS-Metadaten setzen', 'Extracting archive / restoring macOS metadata'],
  ['Gesicherte macOS-Dateiflags wiederherstellen', 'Restoring saved macOS file flags'],
  ['Temporäre Rücklesedaten aufräumen', 'Cleaning up temporary readback data'],
  ['Teilarchive erstellen: {0}', 'Creating archive parts: {0}'],
  ['Teilarchive: Quelldaten und macOS-Metadaten prüfen', 'Archive parts: verifying source data and macOS metadata'],
  ['Teilarchiv {0} komprimieren und zurücklesen', 'Compressing and reading back archive part {0}'],
  ['Teilarchiv {0} im RAM komprimieren und zurücklesen', 'Compressing and reading back archive part {0} in memory'],
  ['Teilarchiv {0} im RAM geprüft; Prüfkopie freigegeben', 'Archive part {0} verified in memory; verification copy released'],
  ['Wenig freier RAM: Teilarchive werden auf der internen SSD verarbeitet', 'Low available memory: processing archive parts on the internal SSD'],
  ['Genug freier RAM: weitere Teilarchive im Arbeitsspeicher', 'Enough free memory: processing subsequent archive parts in RAM'],
  ['Teilarchiv {0} geprüft; temporäre Prüfkopie entfernt', 'Archive part {0} verified; temporary verification copy removed'],
  ['Teilarchiv {0}/{1} zurückgelesen und geprüft', 'Archive part {0}/{1} read back and verified'],
  ['Temporäre Dateien aufräumen', 'Cleaning up temporary files'],
  ['Archiv-Prüfsumme berechnen', 'Calculating archive checksum'],
  ['Bereits geprüftes Archiv für Fortsetzung prüfen: {0}', 'Checking previously verified archive for resume: {0}'],
  ['Backup pausiert: Mac entsperren, um geschützte Dateien weiterzulesen', 'Backup paused: unlock the Mac to continue reading protected files'],
  ['Starte Backup-Vorbereitung...', 'Starting backup preparation...'],
  ['Prüfe Verfügbarkeit aller ausgewählten Quellen …', 'Checking availability of all selected sources …'],
  ['Scanne Quellverzeichnisse...', 'Scanning source folders...'],
  ['Scanne {0} ({1}/{2})', 'Scanning {0} ({1}/{2})'],
  ['Initialisiere Backup...', 'Initializing backup...'],
  ['App-Einstellungen: {0}', 'App settings: {0}'],
  ['Konsistenter Dateistand: {0}. Geöffnete und weiter bearbeitete Originaldateien beeinflussen dieses Backup nicht.', 'Consistent source snapshot: {0}. Opening or editing original files does not affect this backup.'],
  ['Dateien werden aus {0} gesichert; Änderungen an den Originalen beeinflussen diesen Sicherungsstand nicht.', 'Files are backed up from {0}; changes to the originals do not affect this snapshot.'],
  ['AppleArchive mit LZFSE: Bei genügend freiem RAM werden 128-MiB-Teile vollständig im Arbeitsspeicher erstellt und zurückgelesen. Sonst werden Teile bis 1 GiB über den temporären Arbeitsbereich der internen SSD geprüft (5 GiB frei erforderlich).', 'AppleArchive with LZFSE: with sufficient free memory, 128 MiB parts are created and read back entirely in RAM. Otherwise, parts up to 1 GiB are checked using temporary space on the internal SSD (5 GiB free required).'],
  ['AppleArchive-Struktur prüfen', 'Validating AppleArchive structure'],
  ['AppleArchive mit LZFSE erstellen: {0}', 'Creating AppleArchive with LZFSE: {0}'],
  ['AppleArchive entpacken und macOS-Metadaten wiederherstellen', 'Extracting AppleArchive and restoring macOS metadata'],
  ['Abschlussprüfung: eingefrorener Sicherungsstand und Archive werden erneut geprüft …', 'Final check: verifying the frozen source snapshot and archives again …'],
  ['Laufzeit-Socket übersprungen (keine Dateidaten): {0}', 'Runtime socket skipped (no file data): {0}'],
  ['{0} Laufzeit-Sockets übersprungen; vollständige Liste: skipped-runtime-sockets.json', '{0} runtime sockets skipped; full list: skipped-runtime-sockets.json'],
  ['Fortsetzung: {0} vorhandene Archive werden mit dem aktuellen Snapshot und ihrer Prüfsumme verglichen; veränderte Quellen werden neu gesichert.', 'Resuming: checking {0} existing archives against the current snapshot and their checksums; changed sources will be backed up again.'],
  ['✅ Fortgesetzt: {0} unverändert, bereits rückgelesenes Archiv mit SHA-256 bestätigt', '✅ Resumed: {0} unchanged, previously verified archive confirmed with SHA-256'],
  ['🔁 Inkrementeller Modus aktiv (Basis: {0})', '🔁 Incremental mode active (base: {0})'],
  ['🔁 Inkrementeller Modus aktiv (kein Basis-Backup gefunden — Vollbackup)', '🔁 Incremental mode active (no base backup found — full backup)'],
  ['Datei während des Lesens geändert; erneuter Versuch {0}/3: {1}', 'File changed while reading; retry {0}/3: {1}'],
  ['Snapshot-Einhängepunkt bleibt erhalten: {0} ({1})', 'Snapshot mount point retained: {0} ({1})'],
  ['{0}: {1} vorhandene Einstellungspfade ausgewählt (bereits enthaltene Pfade werden nicht doppelt ergänzt).', '{0}: selected {1} existing settings paths (paths already included are not added twice).'],
  ['Archiviere {0} ...', 'Archiving {0} ...'],
  ['Homebrew-Cache prüfen...', 'Checking Homebrew cache...'],
  ['Homebrew-Cache archivieren ({0} MB)...', 'Archiving Homebrew cache ({0} MB)...'],
  ['✅ Homebrew-Cache archiviert: {0} MB', '✅ Homebrew cache archived: {0} MB'],
  ['⚠️ Kein lokaler Homebrew-Cache gefunden – übersprungen; Option bleibt für künftige Backups aktiv.', '⚠️ No local Homebrew cache found – skipped; the option remains enabled for future backups.'],
  ['Safari-Einstellungen sichern...', 'Backing up Safari settings...'],
  ['✅ Safari-Einstellungen archiviert: {0} Dateien/Ordner', '✅ Safari settings archived: {0} files/folders'],
  ['=== Backup gestartet: {0} ===', '=== Backup started: {0} ==='],
  ['=== Backup beendet: {0} (Dauer: {1}) ===', '=== Backup finished: {0} (Duration: {1}) ==='],
  ['Backup abgeschlossen.', 'Backup completed.'],
  ['⚠️ Backup abgebrochen!', '⚠️ Backup cancelled!'],
  ['Nicht genug Speicherplatz', 'Insufficient disk space'],
  ['Speicherplatzprüfung: {0} GiB frei, ~{1} GiB neu/geändert (Spitzenbedarf inklusive Teilprüfung und Reserve: {2} GiB)', 'Free space check: {0} GiB free, ~{1} GiB new/changed (peak including readback and reserve: {2} GiB)'],
  ['Nicht genug Speicherplatz auf dem Ziel: {0} GiB frei, Spitzenbedarf ~{1} GiB (neu/geändert {2} GiB, einschließlich Teilprüfung und Reserve).', 'Insufficient target space: {0} GiB free, peak requirement ~{1} GiB (new/changed {2} GiB, including readback and reserve).'],
  ['Speicherplanung: Große Quellen zuerst; auch große Einzeldateien werden aufgeteilt. Der Rücklese-Arbeitsbereich bleibt unabhängig von der Quellgröße begrenzt.', 'Space planning: large sources first; large individual files are split too. Readback workspace is bounded independently of source size.'],
  ['Keine Dateien im Backup zum Verifizieren.', 'No files in the backup to verify.'],
  ['Verifiziere {0}/{1}: {2}', 'Verifying {0}/{1}: {2}'],
  ['{0}/{1} Dateien verifiziert', '{0}/{1} files verified'],
  ['Alle {0} Dateien erfolgreich verifiziert!', 'All {0} files verified successfully!'],
  ['{0} von {1} Dateien fehlerhaft', '{0} of {1} files failed'],
  ['🔍 Parallele Verifizierung von {0} Dateien...', '🔍 Parallel verification of {0} files...'],
  ['✅ Alle {0} Dateien erfolgreich verifiziert (parallel)!', '✅ All {0} files verified successfully (parallel)!'],
  ['✅ App-Installer kopiert: {0}', '✅ App installer copied: {0}'],
  ['🌡️ Durchsatzbegrenzung aktiv: {0} MB/s', '🌡️ Throughput limit active: {0} MB/s'],
  ['🌡️ Durchsatzbegrenzung aktiv: {0} MB/s · Laufwerks-Cache wird nicht erzwungen geleert', '🌡️ Throughput limit active: {0} MB/s · drive cache flush is not forced'],
  ['🌡️ Laufwerks-Cache wird nicht erzwungen geleert', '🌡️ Drive cache flush is not forced'],
  ['{0} MiB geschrieben · gedrosselt auf {1} MB/s', '{0} MiB written · throttled to {1} MB/s'],
  ['Durchsatzbegrenzung ist bereits aktiv', 'Throughput limit is already active'],
];

// Detail rules of a heartbeat line: n a whole number, x and y decimals, rest any text.
const DETAIL_RULES = [
  { de: /^(\d+) Einträge · ([\d.]+) MiB gelesen · ([\d.]+) MiB\/s · ([\s\S]*)$/,
    en: /^(\d+) entries · ([\d.]+) MiB read · ([\d.]+) MiB\/s · ([\s\S]*)$/,
    to: {
      de: (m) => `${m[1]} Einträge · ${m[2]} MiB gelesen · ${m[3]} MiB/s · ${m[4]}`,
      en: (m) => `${m[1]} entries · ${m[2]} MiB read · ${m[3]} MiB/s · ${m[4]}`,
    } },
  { de: /^([\d.]+) MiB gelesen$/, en: /^([\d.]+) MiB read$/,
    to: { de: (m) => `${m[1]} MiB gelesen`, en: (m) => `${m[1]} MiB read` } },
  { de: /^(\d+) Pfade geprüft · ([\s\S]*)$/, en: /^(\d+) paths checked · ([\s\S]*)$/,
    to: { de: (m) => `${m[1]} Pfade geprüft · ${m[2]}`, en: (m) => `${m[1]} paths checked · ${m[2]}` } },
  { de: /^(\d+) Pfade auf Zugriff geprüft$/, en: /^(\d+) paths checked for access$/,
    to: { de: (m) => `${m[1]} Pfade auf Zugriff geprüft`, en: (m) => `${m[1]} paths checked for access` } },
];

const WAITING_NOTE = {
  de: 'warte auf Abschluss dieses Arbeitsschritts',
  en: 'waiting for this step to finish',
};

const HEARTBEAT = /^([^\n]+?) · (\d+:\d{2} min)(?: · ([\s\S]*))?$/;

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

// A whole-line matcher for one side of a pair: fixed parts literal, each {n} the shortest text that fits.
function compilePattern(pattern) {
  const order = [];
  let source = '^';
  let fixed = 0;
  let last = 0;
  for (const m of pattern.matchAll(/\{(\d+)\}/g)) {
    const literal = pattern.slice(last, m.index);
    source += escapeRegExp(literal) + '([\\s\\S]*?)';
    fixed += [...literal].length;
    order.push(Number(m[1]));
    last = m.index + m[0].length;
  }
  const tail = pattern.slice(last);
  source += escapeRegExp(tail) + '$';
  fixed += [...tail].length;
  return { pattern, regex: new RegExp(source, 'u'), order, fixed };
}

function fillPattern(pattern, values) {
  return pattern.replace(/\{(\d+)\}/g, (whole, n) => (n in values ? values[n] : whole));
}

// Pairs tried longest fixed text first; equal totals keep their list order (sort is stable).
const COMPILED_PAIRS = LINE_PAIRS
  .map(([de, en]) => ({ de: compilePattern(de), en: compilePattern(en) }))
  .map((pair) => ({ ...pair, total: pair.de.fixed + pair.en.fixed }))
  .sort((a, b) => b.total - a.total);

function translateHeartbeat(m, from, to) {
  const [, step, elapsed] = m;
  let detail = m[3] ?? '';
  let waiting = false;
  const note = WAITING_NOTE[from];
  if (m[3] !== undefined) {
    if (detail === note) {
      detail = '';
      waiting = true;
    } else if (detail.endsWith(` · ${note}`)) {
      detail = detail.slice(0, -(note.length + 3));
      waiting = true;
    }
  }
  for (const rule of DETAIL_RULES) {
    const d = rule[from].exec(detail);
    if (d) {
      detail = rule.to[to](d);
      break;
    }
  }
  detail = translateLine(detail, to);
  const parts = [translateLine(step, to), elapsed];
  if (detail !== '') parts.push(detail);
  if (waiting) parts.push(WAITING_NOTE[to]);
  return parts.join(' · ');
}

// The text in the target language ("en" English, anything else German), or unchanged when no rule applies.
export function translateLine(text, target) {
  if (typeof text !== 'string' || text === '') return text;
  const to = target === 'en' ? 'en' : 'de';
  const from = to === 'en' ? 'de' : 'en';
  const beat = HEARTBEAT.exec(text);
  if (beat) return translateHeartbeat(beat, from, to);
  for (const pair of COMPILED_PAIRS) {
    const m = pair[from].regex.exec(text);
    if (m) {
      const values = {};
      pair[from].order.forEach((n, i) => { values[n] = m[i + 1]; });
      return fillPattern(pair[to].pattern, values);
    }
  }
  return text;
}

// Key lookup: the current language, else German, else the key itself.
export function textFor(language, key, table = TEXTS) {
  const own = table[language]?.[key];
  if (own) return own;
  const german = table.de?.[key];
  return german || key;
}

export function formatText(language, key, ...args) {
  return textFor(language, key).replace(/\{(\d+)\}/g, (whole, n) => (n < args.length ? String(args[n]) : whole));
}

const FIRST_KEY_OF_TEXT = {};
for (const language of Object.keys(TEXTS)) {
  const index = new Map();
  for (const [key, text] of Object.entries(TEXTS[language])) {
    if (!index.has(text)) index.set(text, key);
  }
  FIRST_KEY_OF_TEXT[language] = index;
}

// A stored text as the current language shows it: a table text of the other language by its key,
// anything else through the line translation.
export function displayText(stored, language) {
  if (typeof stored !== 'string') return stored == null ? '' : String(stored);
  const other = language === 'en' ? 'de' : 'en';
  const key = FIRST_KEY_OF_TEXT[other].get(stored);
  if (key !== undefined) return textFor(language, key);
  return translateLine(stored, language);
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

function formatSize(bytes, decimals) {
  const value = Number(bytes) || 0;
  if (value <= 0) return '0 B';
  const power = Math.min(Math.max(Math.floor(Math.log(value) / Math.log(1024)), 0), SIZE_UNITS.length - 1);
  const scaled = value / 1024 ** power;
  const rounded = Number(scaled.toFixed(decimals));
  return `${rounded} ${SIZE_UNITS[power]}`;
}

// Two decimals, trailing zeros dropped (1536 -> "1.5 KB").
export function formatBytes(bytes) {
  return formatSize(bytes, 2);
}

// One decimal, a trailing ".0" dropped (2097152 -> "2 MB").
export function formatSizeShort(bytes) {
  return formatSize(bytes, 1);
}

// "20240102-030405" -> "02.01.2024 03:04"; any other length unchanged.
export function displayTimestamp(timestamp) {
  const ts = String(timestamp ?? '');
  if (ts.length !== 15) return ts;
  return `${ts.slice(6, 8)}.${ts.slice(4, 6)}.${ts.slice(0, 4)} ${ts.slice(9, 11)}:${ts.slice(11, 13)}`;
}

export function normalizeThrottle(value, fallback) {
  const number = typeof value === 'number' ? value : Number.parseFloat(String(value ?? '').trim());
  if (!Number.isFinite(number)) return fallback;
  return Math.min(5000, Math.max(1, Math.round(number)));
}

// A path below the home folder in the "~/..." form; the home folder itself is "~".
export function homeRelative(path, home) {
  if (!home) return path;
  const base = home.endsWith('/') && home.length > 1 ? home.slice(0, -1) : home;
  if (path === base) return '~';
  if (path.startsWith(`${base}/`)) return `~${path.slice(base.length)}`;
  return path;
}

export function formatFreeSpace(gigabytes) {
  const gb = Number(gigabytes) || 0;
  return gb >= 1000 ? `${(gb / 1000).toFixed(1)} TB` : `${gb.toFixed(1)} GB`;
}

export function targetPathOf(config) {
  const volume = config?.target_volume || '';
  const directory = config?.target_directory || '';
  if (!volume) return '';
  return directory ? `${volume}/${directory}` : volume;
}

export const INVENTORY_ITEMS = ['homebrew-packages', 'mas-apps', 'vscode-extensions', 'homebrew-cache', 'safari-settings'];

const ITEM_ICONS = [
  ['homebrew-packages', '🍺'], ['mas-apps', '🛒'], ['vscode-extensions', '💻'],
  ['homebrew-cache', '📦'], ['safari-settings', '🧭'],
];
const PATH_ICONS = [
  ['ssh', '🔑'], ['config', '⚙️'], ['Documents', '📄'], ['Desktop', '🖥️'],
  ['Pictures', '🖼️'], ['Music', '🎵'], ['Downloads', '📥'],
];

export function restoreItemIcon(path) {
  for (const [name, icon] of ITEM_ICONS) if (path === name) return icon;
  for (const [part, icon] of PATH_ICONS) if (path.includes(part)) return icon;
  return '📁';
}

// "chrome", "firefox" or "" for an item of the restore list.
export function browserGroupOf(path) {
  const rest = path.startsWith('~/') ? path.slice(2) : path;
  if (rest.startsWith('Library/Application Support/Google/Chrome/')) return 'chrome';
  if (rest.startsWith('Library/Application Support/Firefox/')) return 'firefox';
  return '';
}

export const DEFAULT_DIRECTORIES = [
  '~/Documents', '~/Desktop', '~/Downloads', '~/Music', '~/Movies', '~/Pictures', '~/Public',
  '~/.ssh', '~/.gitconfig', '~/.zshrc',
];

export const SYSTEM_CONFIGS = [
  '~/.ssh', '~/.gitconfig', '~/.zshrc', '~/.zprofile', '~/.bashrc', '~/.bash_profile', '~/.zsh_history',
  '~/.bash_history', '~/.config', '~/.gnupg', '~/.vimrc', '~/.vim', '~/.oh-my-zsh', '~/.p10k.zsh',
  '~/.tmux.conf', '~/.tmux', '~/.hammerspoon', '~/.subversion', '~/.local/share', '~/.local/bin',
  '~/.config/karabiner', '~/.config/gh', '~/.gh', '~/.docker', '~/.kube', '~/.aws', '~/.ansible',
  '~/.terraform.d', '~/.npm', '~/.nvm', '~/.fnm', '~/.pyenv', '~/.conda', '~/.cargo', '~/.gemrc',
  '~/.rbenv', '~/.rvm', '~/.jenv', '~/.goenv', '~/Library/LaunchAgents', '~/Library/Preferences',
  '~/Library/Keychains', '~/Library/Services', '~/Library/Fonts', '~/Library/ColorSync/Profiles',
  '~/Library/Keyboard Layouts', '~/Library/Input Methods', '~/Library/Spelling', '~/Library/QuickLook',
  '~/Library/Scripts', '~/Library/PreferencePanes', '~/Library/Screen Savers', '~/Library/Sounds',
  '~/Library/Workflows', '~/Library/Application Scripts', '~/Library/Dictionaries', '~/Library/Mail',
  '~/Library/Messages', '~/Library/Calendars', '~/Library/Application Support/AddressBook',
  '~/Library/Stickies', '~/Library/StickiesDatabase', '~/Library/Application Support/Cursor/User',
  '~/Library/Application Support/JetBrains', '~/Library/Application Support/iTerm2',
  '~/Library/Application Support/Firefox/Profiles',
  '~/Library/Application Support/Google/Chrome/Default/Bookmarks',
  '~/Library/Application Support/Google/Chrome/Default/Preferences',
  '~/Library/Application Support/BraveSoftware/Brave-Browser/Default/Bookmarks',
  '~/Library/Application Support/Sublime Text', '~/Library/Application Support/Warp',
  '~/.tool-versions', '~/.asdf', '~/.sdkman', '~/.m2/settings.xml', '~/.gradle/gradle.properties',
];

const MIT_LICENSE = `MIT License

Copyright (c) 2024-2026 Pellund

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.`;

const HELP_LICENSE = {
  de: {
    title: '⚖️ Open-Source-Lizenz',
    toggle: 'Vollständigen MIT-Lizenztext anzeigen',
    notices: 'Hinweise zu Komponenten anderer Autoren stehen in THIRD_PARTY_NOTICES.md, die mit der App ausgeliefert wird. AppleArchive und LZFSE werden als Systemkomponenten von macOS genutzt und nicht unter der MIT-Lizenz dieser App weitergegeben.',
  },
  en: {
    title: '⚖️ Open-source license',
    toggle: 'Show the complete MIT License',
    notices: 'Notices for components by other authors are in THIRD_PARTY_NOTICES.md, which ships with the app. AppleArchive and LZFSE are used as macOS system components and are not redistributed under this app\'s MIT license.',
  },
};

// The log keeps at most this many lines; the oldest go first.
export const LOG_CAP = 5000;

const PAGE_DEFAULTS = {
  profile_id: 'standard',
  profile_name: 'Standard',
  target_volume: '',
  target_mount_source: '',
  target_directory: '',
  directories: [],
  backup_homebrew: true,
  backup_mas: true,
  default_directories: [],
  language: 'de',
  theme: 'auto',
  backup_homebrew_cache: false,
  backup_safari_settings: false,
  backup_chrome_settings: false,
  backup_firefox_settings: false,
  keep_session_unlocked_during_backup: false,
  throttle_enabled: false,
  throttle_mb_per_s: 80,
  gentle_sync: false,
  backup_vscode_settings: true,
  backup_chatgpt_settings: true,
  backup_codex_settings: true,
};

const SETTINGS_CHECKBOXES = [
  ['backup-homebrew', 'backup_homebrew'],
  ['backup-mas', 'backup_mas'],
  ['backup-homebrew-cache', 'backup_homebrew_cache'],
  ['backup-safari-settings', 'backup_safari_settings'],
  ['backup-chrome-settings', 'backup_chrome_settings'],
  ['backup-firefox-settings', 'backup_firefox_settings'],
  ['keep-session-unlocked-during-backup', 'keep_session_unlocked_during_backup'],
  ['throttle-enabled', 'throttle_enabled'],
  ['throttle-gentle-sync', 'gentle_sync'],
];

const APP_SETTINGS_IDS = ['vscode', 'chatgpt', 'codex'];

const BUSY_CONTROLS = [
  'btn-backup', 'btn-restore', 'btn-restore-test', 'btn-test-restore', 'btn-delete-backup', 'restore-start',
  'restore-quick', 'test-restore-start', 'backup-select', 'volume-select', 'browse-target', 'profile-select',
  'profile-new', 'profile-duplicate', 'profile-rename',
];

const PROFILE_CONTROLS = ['profile-select', 'profile-new', 'profile-duplicate', 'profile-rename', 'profile-delete'];

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---------------------------------------------------------------------------------------------------
// The page: its state, the bridge to the backend and the flows. Started by the last lines of the module.

const state = {
  config: { ...PAGE_DEFAULTS },
  volumes: [],
  busy: false,
  cancelling: false,
  backupRunning: false,
  verifyRunning: false,
  restoreRunning: false,
  hasFullDiskAccess: true,
  fullDiskAccessLogged: false,
  language: 'de',
  lastStatus: 'Bereit',
  lastProgressMessage: 'Bereit',
  logEntries: [],
  updateCheckRunning: false,
};

const E = {};
let progress = null;
let editedDefaults = [];
let profileDialogMode = 'new';
let licenseEditor = { entries: [], timestamp: '', profileId: '', readOnly: false };

const t = (key) => textFor(state.language, key);
const tf = (key, ...args) => formatText(state.language, key, ...args);

function host() {
  const bridge = window.__TESSARY__;
  if (!bridge) throw new Error('backend bridge missing');
  return bridge;
}

const invoke = (command, args = {}) => Promise.resolve().then(() => host().invoke(command, args));
const plugin = (name, operation, args = {}) => Promise.resolve().then(() => host().plugin(name, operation, args));
const listen = (event, handler) => Promise.resolve().then(() => host().listen(event, handler));

function ask(message, { title, kind = 'info', okLabel, cancelLabel } = {}) {
  const args = { title, message, kind };
  if (okLabel) args.okLabel = okLabel;
  if (cancelLabel) args.cancelLabel = cancelLabel;
  return plugin('dialog', 'ask', args).then((answer) => answer === true);
}

async function pickFolder(title, defaultPath) {
  const args = { directory: true, multiple: false, title };
  if (defaultPath) args.defaultPath = defaultPath;
  const chosen = await plugin('dialog', 'open', args);
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen || null;
}

function el(tag, { className, text, title, attrs } = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (title !== undefined) node.title = title;
  if (attrs) for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  return node;
}

function option(value, text) {
  const node = document.createElement('option');
  node.value = value;
  node.textContent = text;
  return node;
}

function targetPath() {
  return targetPathOf(state.config);
}

function selectedBackup() {
  const select = E['backup-select'];
  const chosen = select.selectedOptions[0];
  if (!chosen || !chosen.value) return null;
  return {
    timestamp: chosen.value,
    profileId: chosen.dataset.profileId || state.config.profile_id,
    label: chosen.dataset.label || displayTimestamp(chosen.value),
    option: chosen,
  };
}

// --- progress ---------------------------------------------------------------------------------------

class ProgressView {
  constructor(fill, label, labels) {
    this.fill = fill;
    this.bar = fill.parentElement;
    this.label = label;
    this.labels = labels;
    this.busy = false;
    this.value = null;
  }

  setBusy(busy) {
    if (busy && !this.busy) this.value = null;
    this.busy = busy;
    this.render();
  }

  reset() {
    this.value = null;
    this.render();
  }

  update(value) {
    if (typeof value !== 'number' || !Number.isFinite(value)) return;
    const clamped = Math.min(100, Math.max(0, value));
    if (clamped > 0) this.value = Math.max(this.value ?? 0, clamped);
    this.render();
  }

  refresh() {
    this.render();
  }

  render() {
    const indeterminate = this.busy && this.value === null;
    this.fill.classList.toggle('indeterminate', indeterminate);
    this.fill.classList.toggle('animating', this.busy && !indeterminate && (this.value ?? 0) < 100);
    this.fill.style.setProperty('--progress', indeterminate ? '1' : String((this.value ?? 0) / 100));
    const { unknown, overall } = this.labels();
    let text = '';
    if (indeterminate) text = unknown;
    else if (this.value !== null) text = `${overall}: ${Math.round(this.value)} %`;
    this.label.textContent = text;
    this.bar.setAttribute('role', 'progressbar');
    this.bar.setAttribute('aria-valuemin', '0');
    this.bar.setAttribute('aria-valuemax', '100');
    this.bar.setAttribute('aria-busy', this.busy ? 'true' : 'false');
    if (this.value === null) this.bar.removeAttribute('aria-valuenow');
    else this.bar.setAttribute('aria-valuenow', String(Math.round(this.value)));
    this.bar.setAttribute('aria-valuetext', text);
  }
}

// --- log, status, progress message --------------------------------------------------------------

function timeOfDay(time) {
  return new Date(time).toLocaleTimeString(state.language === 'en' ? 'en-US' : 'de-DE');
}

function logLine(entry) {
  return `[${timeOfDay(entry.time)}] ${displayText(entry.message, state.language)}\n`;
}

let scrollPending = false;

// One scroll per frame: reading the height after every line would lay the log out again each time.
function scrollLog() {
  if (scrollPending) return;
  scrollPending = true;
  requestAnimationFrame(() => {
    scrollPending = false;
    E['log-output'].scrollTop = E['log-output'].scrollHeight;
  });
}

function appendLog(message) {
  const entry = { time: Date.now(), message: typeof message === 'string' ? message : errorText(message) };
  state.logEntries.push(entry);
  const out = E['log-output'];
  out.append(document.createTextNode(logLine(entry)));
  while (state.logEntries.length > LOG_CAP) {
    state.logEntries.shift();
    out.firstChild?.remove();
  }
  scrollLog();
}

function rebuildLog() {
  E['log-output'].replaceChildren(...state.logEntries.map((entry) => document.createTextNode(logLine(entry))));
  scrollLog();
}

function setStatus(text) {
  state.lastStatus = text;
  E.status.textContent = displayText(text, state.language);
}

function setProgressMessage(text) {
  state.lastProgressMessage = text;
  E['progress-message'].textContent = displayText(text, state.language);
}

function saveConfig() {
  return invoke('save_config', { config: state.config }).catch((error) => {
    appendLog(`${t('saveError')} ${errorText(error)}`);
  });
}

async function notify(title, body) {
  try {
    let granted = await plugin('notification', 'isPermissionGranted');
    if (!granted) granted = (await plugin('notification', 'requestPermission')) === 'granted';
    if (granted) await plugin('notification', 'send', { title, body });
  } catch (error) {
    console.error('notification failed:', error);
  }
}

// --- busy state ---------------------------------------------------------------------------------------

function profileCount() {
  return E['profile-select'].options.length;
}

function renderCancelButton() {
  const button = E['btn-cancel'];
  button.style.display = state.busy ? 'block' : 'none';
  button.disabled = !state.busy || state.cancelling;
  button.textContent = t(state.cancelling ? 'cancelling' : 'cancel');
}

function setOperationBusy(busy) {
  if (!busy) state.cancelling = false;
  progress.setBusy(busy);
  renderCancelButton();
  for (const id of BUSY_CONTROLS) E[id].disabled = busy;
  E['profile-delete'].disabled = busy || profileCount() <= 1;
}

function beginOperation() {
  if (state.busy) {
    appendLog(t('operationBusy'));
    return false;
  }
  state.busy = true;
  setOperationBusy(true);
  return true;
}

function endOperation() {
  state.busy = false;
  setOperationBusy(false);
}

function setBackupButtonAvailable(available) {
  E['btn-backup'].disabled = !available;
  E['btn-backup'].style.display = available ? '' : 'none';
}

// --- events ------------------------------------------------------------------------------------------

function payloadText(payload) {
  return typeof payload === 'string' ? payload : JSON.stringify(payload);
}

function onBackupActivity({ payload }) {
  if (state.busy && !state.cancelling && !state.restoreRunning) setProgressMessage(payloadText(payload));
}

function onBackupLog({ payload }) {
  appendLog(payloadText(payload));
}

function onBackupProgress({ payload }) {
  if (!state.busy || state.cancelling || !payload || typeof payload !== 'object') return;
  if (payload.message !== undefined) setProgressMessage(String(payload.message));
  progress.update(payload.progress);
}

function onRestoreProgress({ payload }) {
  if (state.cancelling || !payload || typeof payload !== 'object') return;
  if (typeof payload.progress === 'number') progress.update(payload.progress);
  if (payload.message !== undefined) setProgressMessage(String(payload.message));
}

// --- language and theme -----------------------------------------------------------------------------

const CARD_HEADINGS = [['📁', 'backupTarget'], ['📂', 'foldersToBackup'], ['🚀', 'actions'], ['🔄', 'existingBackups'], ['📜', 'protocol']];

const COMPOSED_LABELS = [
  ['btn-backup', '📤 ', 'createBackup'], ['btn-restore', '📥 ', 'restore'], ['add-directory', '+ ', 'addFolder'],
  ['add-user-directory', '👤 ', 'addUserFolder'], ['reset-directories', '↻ ', 'reset'], ['show-files', '📋 ', 'showFiles'],
  ['show-manual-apps', '📦 ', 'showManualApps'], ['show-license-data', '', 'licenseBtn'], ['btn-restore-test', '✓ ', 'verify'],
  ['btn-delete-backup', '🗑️ ', 'deleteBackup'], ['copy-log', '📋 ', 'copy'], ['save-log', '💾 ', 'save'],
  ['clear-log', '🗑️ ', 'delete'], ['add-default-directory', '+ ', 'addFolder'],
];

function applyTexts() {
  for (const node of document.querySelectorAll('[data-i18n-title]')) node.title = t(node.dataset.i18nTitle);
  for (const node of document.querySelectorAll('[data-i18n-placeholder]')) node.placeholder = t(node.dataset.i18nPlaceholder);
  for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  document.querySelectorAll('.card-heading').forEach((heading, i) => {
    const [icon, key] = CARD_HEADINGS[i] ?? [];
    if (key) heading.textContent = `${icon} ${t(key)}`;
  });
  for (const [id, prefix, key] of COMPOSED_LABELS) E[id].textContent = prefix + t(key);
  renderCancelButton();
  E['btn-help'].title = t('help');
  const labels = document.querySelectorAll('label.form-label');
  if (labels[0]) labels[0].textContent = t('volume');
  if (labels[1]) labels[1].textContent = t('targetDirectory');
  if (state.volumes.length) renderVolumeSelect();
  relabelBackupSelect();
  renderTargetLine();
  renderFdaBanner();
}

function applyLanguage(language) {
  const lang = language === 'en' ? 'en' : 'de';
  state.language = lang;
  state.config.language = lang;
  E['btn-language'].textContent = lang === 'de' ? '🇩🇪' : '🇬🇧';
  document.documentElement.lang = lang;
  applyTexts();
  progress.refresh();
  setProgressMessage(state.lastProgressMessage);
  setStatus(state.lastStatus);
  rebuildLog();
  if (E['settings-dialog'].open) detectAppSettings();
}

function toggleLanguage() {
  applyLanguage(state.language === 'de' ? 'en' : 'de');
  saveConfig();
  appendLog(state.language === 'de' ? 'Sprache: Deutsch' : 'Language: English');
}

const THEME_ICONS = { light: '☀️', dark: '🌙' };

function applyTheme(theme) {
  const root = document.documentElement;
  root.classList.remove('light-theme', 'dark-theme');
  if (theme === 'light' || theme === 'dark') root.classList.add(`${theme}-theme`);
  E['btn-theme'].textContent = THEME_ICONS[theme] ?? '🌓';
  state.config.theme = theme;
}

function cycleTheme() {
  const next = { auto: 'light', light: 'dark', dark: 'auto' }[state.config.theme] ?? 'light';
  applyTheme(next);
  saveConfig();
}

// --- help dialog -------------------------------------------------------------------------------------

function showHelp() {
  const lang = state.language === 'en' ? 'en' : 'de';
  E['help-modal-title'].textContent = t('helpTitle');
  const guide = document.getElementById(`help-guide-${lang}`) ?? document.getElementById('help-guide-de');
  E['help-guide'].replaceChildren(guide.content.cloneNode(true));
  const texts = HELP_LICENSE[lang];
  E['help-license-title'].textContent = texts.title;
  E['help-license-summary'].textContent = '';
  E['help-license-toggle'].textContent = texts.toggle;
  E['help-license-text'].textContent = MIT_LICENSE;
  E['help-notices'].textContent = texts.notices;
  if (!E['help-dialog'].open) E['help-dialog'].showModal();
  E['help-dialog'].scrollTop = 0;
}

// --- target and volumes ----------------------------------------------------------------------------

function renderVolumeSelect() {
  const select = E['volume-select'];
  const nodes = [option('', t('pleaseSelect'))];
  const groups = [
    ['networkVolumes', (v) => v.is_network],
    ['externalVolumes', (v) => !v.is_internal && !v.is_network],
    ['internalVolumes', (v) => v.is_internal && !v.is_network],
  ];
  for (const [key, belongs] of groups) {
    const members = state.volumes.filter(belongs);
    if (!members.length) continue;
    const group = document.createElement('optgroup');
    group.label = t(key);
    for (const volume of members) {
      const item = option(volume.path, `${volume.name} (${formatFreeSpace(volume.free_space_gb)} ${t('freeSpace')})`);
      if (volume.is_network) item.title = volume.path;
      group.append(item);
    }
    nodes.push(group);
  }
  select.replaceChildren(...nodes);
  select.value = state.config.target_volume || '';
  select.title = state.config.target_volume || '';
}

async function loadVolumes() {
  try {
    state.volumes = (await invoke('get_external_volumes')) ?? [];
    renderVolumeSelect();
    appendLog(`${state.volumes.length} ${t('volumesFound')}`);
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
  }
}

function renderTargetLine() {
  const path = targetPath();
  E['target-path-display'].textContent = path || t('notSelected');
  E['target-path-display'].title = path;
}

function mountSourceOf(path) {
  return state.volumes.find((v) => v.path === path)?.mount_source ?? '';
}

async function chooseVolume() {
  const value = E['volume-select'].value;
  state.config.target_volume = value;
  E['volume-select'].title = value;
  state.config.target_mount_source = mountSourceOf(value);
  state.config.target_directory = '';
  renderTargetLine();
  await saveConfig();
  await reloadBackupList();
}

function relativeTo(base, path) {
  if (path === base) return '';
  if (path.startsWith(`${base}/`)) return path.slice(base.length + 1);
  return null;
}

async function browseTarget() {
  const volume = state.config.target_volume;
  if (!volume) {
    appendLog(t('selectVolumeFirst'));
    return;
  }
  try {
    const chosen = await pickFolder(t('targetDirectory'), volume);
    if (!chosen) return;
    const rest = relativeTo(volume, chosen);
    if (rest !== null) {
      state.config.target_directory = rest;
    } else {
      const owner = state.volumes
        .filter((v) => relativeTo(v.path, chosen) !== null)
        .sort((a, b) => b.path.length - a.path.length)[0];
      if (!owner) {
        appendLog(t('selectVolumeFirst'));
        return;
      }
      state.config.target_volume = owner.path;
      state.config.target_mount_source = owner.mount_source ?? '';
      state.config.target_directory = relativeTo(owner.path, chosen);
      E['volume-select'].value = owner.path;
      E['volume-select'].title = owner.path;
    }
    renderTargetLine();
    await saveConfig();
    await reloadBackupList();
    appendLog(`${t('backupTargetSet')} ${targetPath()}`);
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
  }
}

// --- folder list -------------------------------------------------------------------------------------

function folderRows(paths, onRemove) {
  return paths.map((path) => {
    const row = el('div', { className: 'dir-item' });
    const label = el('span', { className: 'dir-path', text: path, title: path });
    const remove = el('button', { className: 'remove-dir', text: '✕', attrs: { type: 'button' } });
    remove.addEventListener('click', () => onRemove(path));
    row.append(label, remove);
    return row;
  });
}

function renderDirectories() {
  const dirs = state.config.directories ?? [];
  E['directories-list'].replaceChildren(...folderRows(dirs, (path) => {
    state.config.directories = state.config.directories.filter((p) => p !== path);
    renderDirectories();
    saveConfig();
  }));
}

async function addSourceFolder(path) {
  try {
    const check = await invoke('check_read_permission', { path });
    if (!check?.readable) {
      appendLog(`${t('permissionDenied')} ${path}`);
      if (check?.error_message) appendLog(`  → ${check.error_message}`);
      appendLog(t('noPermissionHint'));
      return;
    }
    const home = await invoke('get_home_dir');
    const form = homeRelative(path, home);
    const dirs = state.config.directories ?? [];
    if (dirs.includes(form) || dirs.includes(path)) return;
    state.config.directories = [...dirs, form];
    renderDirectories();
    await saveConfig();
    appendLog(`${t('folderAdded')} ${form}`);
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
  }
}

async function addDirectory() {
  let chosen;
  try {
    chosen = await pickFolder(t('addFolder'));
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
    return;
  }
  if (chosen) await addSourceFolder(chosen);
}

async function addSystemConfigs() {
  let home;
  try {
    home = await invoke('get_home_dir');
  } catch (error) {
    console.error('home folder unknown:', error);
    return;
  }
  let added = 0;
  for (const path of SYSTEM_CONFIGS) {
    if ((state.config.directories ?? []).includes(path)) continue;
    try {
      const check = await invoke('check_read_permission', { path: home + path.slice(1) });
      if (check?.readable) {
        state.config.directories = [...(state.config.directories ?? []), path];
        added += 1;
      }
    } catch {
      // an unreadable or failing path is skipped
    }
  }
  if (added > 0) {
    renderDirectories();
    await saveConfig();
    appendLog(`${t('systemConfigsAdded')} ${added} ${t('foldersToBackup')}`);
  } else {
    appendLog(t('systemConfigsHint'));
  }
}

function resetDirectories() {
  state.config.directories = [...(state.config.default_directories ?? [])];
  renderDirectories();
  saveConfig();
  appendLog(t('folderReset'));
}

// --- Full Disk Access ----------------------------------------------------------------------------

function renderFdaBanner() {
  const banner = E['fda-warning'];
  if (state.hasFullDiskAccess) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  const icon = el('div', { className: 'fda-icon', text: '⚠️' });
  const body = el('div', { className: 'fda-text' });
  body.append(el('strong', { text: t('fullDiskAccessRequired') }), el('p', { text: t('fullDiskAccessHint') }));
  const buttons = el('div', { className: 'fda-buttons' });
  const open = el('button', { className: 'btn btn-small', text: t('openSettings'), attrs: { id: 'fda-open-settings', type: 'button' } });
  const restart = el('button', { className: 'btn btn-small', text: t('restartApp'), attrs: { id: 'fda-restart-app', type: 'button' } });
  open.addEventListener('click', () => {
    invoke('open_privacy_settings').catch((error) => appendLog(`${t('selectError')} ${errorText(error)}`));
  });
  restart.addEventListener('click', () => {
    invoke('restart_app').catch((error) => appendLog(`Restart error: ${errorText(error)}`));
  });
  buttons.append(open, restart);
  banner.replaceChildren(icon, body, buttons);
  banner.hidden = false;
}

async function checkFullDiskAccess() {
  try {
    const status = await invoke('check_full_disk_access');
    state.hasFullDiskAccess = Boolean(status?.has_full_disk_access);
    if (state.hasFullDiskAccess) {
      if (!state.fullDiskAccessLogged) {
        state.fullDiskAccessLogged = true;
        appendLog(t('fullDiskAccessGranted'));
      }
    } else {
      appendLog(t('fullDiskAccessMissing'));
    }
    renderFdaBanner();
  } catch (error) {
    appendLog(`${t('checkingAccess')} ${errorText(error)}`);
  }
}

// --- backup -------------------------------------------------------------------------------------------

async function offerResume(target) {
  let resumable;
  try {
    resumable = await invoke('list_resumable_backups', { targetPath: target, profileId: state.config.profile_id });
  } catch (error) {
    console.error('list_resumable_backups failed:', error);
    return null;
  }
  if (!Array.isArray(resumable) || !resumable.length) return null;
  const newest = resumable[0];
  const sizeMb = ((Number(newest.completed_size_bytes) || 0) / (1024 * 1024)).toFixed(1);
  const resume = await ask(tf('resumePrompt', newest.timestamp, newest.completed_items, sizeMb), {
    title: t('resumeTitle'), kind: 'info', okLabel: t('resume'), cancelLabel: t('startNew'),
  });
  if (resume) {
    appendLog(tf('resumeLog', newest.timestamp, newest.completed_items));
    return newest.timestamp;
  }
  const discard = await ask(tf('discardPrompt', newest.timestamp), {
    title: t('discardTitle'), kind: 'warning', okLabel: t('discard'), cancelLabel: t('keep'),
  });
  if (discard) {
    try {
      await invoke('discard_resumable_backup', { targetPath: target, timestamp: newest.timestamp, profileId: state.config.profile_id });
      appendLog(`🗑 Verworfen: ${newest.timestamp}`);
    } catch (error) {
      appendLog(`Fehler beim Verwerfen: ${errorText(error)}`);
    }
  }
  return null;
}

async function startBackup() {
  if (state.busy) {
    appendLog(t('operationBusy'));
    return;
  }
  // Held through the checks and dialogs, so a second start is refused by the page.
  state.busy = true;
  let started = false;
  try {
    await checkFullDiskAccess();
    if (!state.hasFullDiskAccess) {
      appendLog(t('fullDiskAccessMissing'));
      setStatus(t('fullDiskAccessRequired'));
      return;
    }
    const target = targetPath();
    if (!target) {
      appendLog(t('selectBackupTarget'));
      return;
    }
    let resumeTimestamp = null;
    try {
      resumeTimestamp = await offerResume(target);
    } catch (error) {
      console.error('resume offer failed:', error);
    }
    try {
      await invoke('reset_operation_state');
    } catch (error) {
      appendLog(errorText(error));
      return;
    }
    started = true;
    state.backupRunning = true;
    setOperationBusy(true);
    setBackupButtonAvailable(false);
    setStatus(t('backupRunning'));
    setProgressMessage(t('startingBackup'));
    progress.reset();
    try {
      await invoke('create_backup', {
        targetPath: target,
        directories: [...(state.config.directories ?? [])],
        incremental: true,
        resumeTimestamp,
        profileId: state.config.profile_id,
      });
      // A backup that finished is reported as finished, also when a cancel came too late.
      await notify(t('backupNotification'), t('backupNotificationBody'));
      setStatus(t('backupComplete'));
      await reloadBackupList();
    } catch (error) {
      if (state.backupRunning && !state.cancelling) {
        appendLog(`${t('backupFailed')} ${errorText(error)}`);
        setStatus(t('backupFailed'));
      } else {
        setStatus(t('backupCancelled'));
      }
    }
  } finally {
    state.backupRunning = false;
    state.busy = false;
    if (started) {
      setProgressMessage(state.lastStatus);
      setOperationBusy(false);
      setBackupButtonAvailable(true);
    }
  }
}

async function cancelOperation() {
  if (!state.busy || state.cancelling) return;
  state.cancelling = true;
  renderCancelButton();
  setStatus(t('cancelling'));
  setProgressMessage(t('cancelling'));
  try {
    await invoke('cancel_operation');
    if (state.busy) appendLog(t('cancelling'));
  } catch (error) {
    state.cancelling = false;
    renderCancelButton();
    appendLog(`${t('backupFailed')} ${errorText(error)}`);
  }
}

// --- backup list and views ------------------------------------------------------------------------

function relabelBackupSelect() {
  const select = E['backup-select'];
  if (!targetPath()) {
    select.replaceChildren(option('', t('selectTargetFirst')));
  } else if (select.options.length <= 1 && (select.options[0]?.value ?? '') === '') {
    select.replaceChildren(option('', t('selectBackup')));
  }
}

function backupStateText(backup) {
  if (!backup.metadata_valid) return t('backupInvalid');
  return backup.hash_verified ? t('backupVerified') : t('backupNotVerified');
}

async function reloadBackupList() {
  const select = E['backup-select'];
  const target = targetPath();
  if (!target) {
    select.replaceChildren(option('', t('selectTargetFirst')));
    return;
  }
  const before = selectedBackup();
  let backups;
  try {
    backups = (await invoke('list_backups', { targetPath: target })) ?? [];
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
    return;
  }
  if (!backups.length) {
    select.replaceChildren(option('', t('noBackups')));
    return;
  }
  const nodes = [option('', t('selectBackup'))];
  for (const backup of backups) {
    const label = displayTimestamp(backup.timestamp);
    const sizes = backup.incremental_stats_available
      ? ` · +${formatBytes(backup.new_archive_size_bytes)} ${t('backupDeltaNew')} · ${formatBytes(backup.reused_archive_size_bytes)} ${t('backupDeltaReused')}`
      : '';
    const item = option(backup.timestamp, `[${backup.profile_name}] ${label}${sizes} [${backupStateText(backup)}]`);
    item.dataset.profileId = backup.profile_id ?? '';
    item.dataset.label = label;
    if (before && before.timestamp === backup.timestamp && before.option.dataset.profileId === (backup.profile_id ?? '')) {
      item.selected = true;
    }
    nodes.push(item);
  }
  select.replaceChildren(...nodes);
}

async function verifyBackup() {
  if (state.busy) {
    appendLog(t('operationBusy'));
    return;
  }
  const backup = selectedBackup();
  if (!backup) {
    appendLog(t('selectTestBackup'));
    return;
  }
  const target = targetPath();
  if (!target) {
    appendLog(t('selectTargetFirst'));
    return;
  }
  backup.option.textContent = `${backup.label} [${t('backupNotVerified')}]`;
  state.busy = true;
  try {
    try {
      await invoke('reset_operation_state');
    } catch (error) {
      appendLog(errorText(error));
      state.busy = false;
      return;
    }
    state.verifyRunning = true;
    setOperationBusy(true);
    E['btn-restore-test'].disabled = true;
    setBackupButtonAvailable(false);
    setStatus(t('verifyRunning'));
    setProgressMessage(t('verifyStarted'));
    progress.reset();
    appendLog(`${t('verifyStarted')} ${backup.timestamp}...`);
    try {
      const result = await invoke('verify_backup_parallel', { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId });
      const failedFiles = Array.isArray(result?.failed_files) ? result.failed_files : [];
      if (!result?.success && failedFiles.length) {
        // Files that failed are reported whether or not a cancel was asked for meanwhile.
        appendLog(marked('❌', result.message));
        for (const file of failedFiles) appendLog(`  - ${file}`);
        setStatus(String(result.message));
      } else if (state.cancelling) {
        setStatus(t('verifyCancelled'));
      } else if (result?.success) {
        appendLog(marked('✅', result.message));
        setStatus(String(result.message));
      } else {
        appendLog(marked('❌', result?.message ?? ''));
        setStatus(String(result?.message ?? ''));
      }
    } catch (error) {
      if (state.verifyRunning && !state.cancelling) {
        appendLog(`${t('backupFailed')} ${errorText(error)}`);
        setStatus(t('backupFailed'));
      } else {
        setStatus(t('verifyCancelled'));
      }
    }
    await reloadBackupList();
    state.verifyRunning = false;
    state.busy = false;
    setOperationBusy(false);
    E['btn-restore-test'].disabled = false;
    setBackupButtonAvailable(true);
    setProgressMessage(t('ready'));
  } finally {
    state.verifyRunning = false;
    state.busy = false;
  }
}

// The backend's own summary may already begin with the mark.
function marked(mark, text) {
  const line = String(text);
  return line.startsWith(mark) ? line : `${mark} ${line}`;
}

function requireBackupAndTarget(noBackupKey) {
  const backup = selectedBackup();
  if (!backup) {
    appendLog(t(noBackupKey));
    return null;
  }
  const target = targetPath();
  if (!target) {
    appendLog(t('selectTargetFirst'));
    return null;
  }
  return { backup, target };
}

function savingPercent(source, archive) {
  const src = Number(source) || 0;
  if (src <= 0) return '0';
  return ((1 - (Number(archive) || 0) / src) * 100).toFixed(1);
}

async function showFiles() {
  const chosen = requireBackupAndTarget('selectFilesBackup');
  if (!chosen) return;
  const { backup, target } = chosen;
  appendLog(`${t('filesLoading')} ${backup.timestamp}...`);
  try {
    const d = await invoke('list_backup_files', { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId });
    const items = d.items ?? [];
    appendLog('');
    appendLog(`=== ${t('filesHeader')} (${backup.timestamp}) ===`);
    appendLog('');
    appendLog(`📅 ${t('filesBackupTime')}:`);
    appendLog(`   ${t('filesStartTime')}: ${d.start_time}`);
    appendLog(`   ${t('filesEndTime')}: ${d.end_time}`);
    appendLog(`   ${t('filesDuration')}: ${d.duration_seconds} ${t('filesSeconds')}`);
    appendLog('');
    appendLog(`📊 ${items.length} ${t('filesItems')} | ${t('filesTotalOriginal')}: ${formatBytes(d.total_source_size_bytes)} | ${t('filesTotalArchive')}: ${formatBytes(d.total_archive_size_bytes)}`);
    if (d.incremental_stats_available === true) {
      appendLog(`   ↳ +${formatBytes(d.new_archive_size_bytes)} ${t('backupDeltaNew')} · ${formatBytes(d.reused_archive_size_bytes)} ${t('backupDeltaReused')}`);
    }
    appendLog('');
    for (const item of items) {
      appendLog(`📁 ${item.path}`);
      appendLog(`   📦 ${item.archive} (${formatBytes(item.source_size_bytes)} → ${formatBytes(item.archive_size_bytes)}, -${savingPercent(item.source_size_bytes, item.archive_size_bytes)}%)`);
    }
    appendLog('');
    appendLog(`✅ ${t('filesHeader')} ${t('completed')}`);
  } catch (error) {
    appendLog(`❌ ${t('error')}: ${errorText(error)}`);
  }
}

const byLowerName = (a, b) => a.toLowerCase().localeCompare(b.toLowerCase());

async function showManualApps() {
  const chosen = requireBackupAndTarget('selectBackupForManualApps');
  if (!chosen) return;
  const { backup, target } = chosen;
  try {
    const apps = (await invoke('get_manual_apps_from_backup', { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId })) ?? [];
    appendLog('');
    appendLog(`=== 📦 ${t('manualAppsTitle')} (${backup.timestamp}) ===`);
    appendLog('');
    if (!apps.length) {
      appendLog(t('noManualApps'));
    } else {
      appendLog(t('manualAppsDescription'));
      appendLog('');
      for (const name of [...apps].map(String).sort(byLowerName)) appendLog(`   • ${name}`);
      appendLog('');
      appendLog(`📊 ${apps.length} ${t('appsFound')}`);
    }
    appendLog('');
  } catch (error) {
    appendLog(`❌ ${t('manualAppsError')} ${errorText(error)}`);
  }
}

// --- licence notes ------------------------------------------------------------------------------------

const LICENSE_FIELDS = [
  ['registered_name', 'licenseRegisteredName'],
  ['license_key', 'licenseLicenseKey'],
  ['notes', 'licenseNotes'],
];

const hasLicenseData = (entry) => Boolean(entry.registered_name || entry.license_key);

function collectLicenseInputs() {
  for (const input of E['license-apps-list'].querySelectorAll('input[data-field]')) {
    const entry = licenseEditor.entries[Number(input.dataset.entry)];
    if (entry) entry[input.dataset.field] = input.value;
  }
}

function licenseEntryCard(entry, index) {
  const card = el('div', { className: hasLicenseData(entry) ? 'license-app-entry has-data' : 'license-app-entry' });
  card.append(el('div', { className: 'license-app-name', text: `📦 ${entry.app_name}` }));
  const fields = el('div', { className: 'license-fields' });
  for (const [field, key] of LICENSE_FIELDS) {
    const box = el('label', { className: 'license-field' });
    box.append(el('span', { text: t(key) }));
    const input = el('input', {
      attrs: { type: field === 'license_key' ? 'password' : 'text', autocomplete: 'off', spellcheck: 'false', 'data-field': field, 'data-entry': String(index) },
    });
    input.placeholder = t(key);
    input.value = entry[field] ?? '';
    input.setAttribute('aria-label', `${entry.app_name}: ${t(key)}`);
    input.readOnly = licenseEditor.readOnly;
    input.addEventListener('change', collectLicenseInputs);
    if (field === 'license_key') {
      const wrap = el('span', { className: 'secret-field' });
      const reveal = el('button', { className: 'reveal-secret', text: '👁', attrs: { type: 'button', 'aria-pressed': 'false' } });
      reveal.title = t('licenseLicenseKey');
      reveal.addEventListener('click', () => {
        const shown = input.type === 'text';
        input.type = shown ? 'password' : 'text';
        reveal.setAttribute('aria-pressed', shown ? 'false' : 'true');
      });
      wrap.append(input, reveal);
      box.append(wrap);
    } else {
      box.append(input);
    }
    fields.append(box);
  }
  card.append(fields);
  return card;
}

function drawLicenseList(filter) {
  const list = E['license-apps-list'];
  const filterInput = el('input', { attrs: { id: 'license-filter-input', type: 'text', autocomplete: 'off' } });
  filterInput.placeholder = t('licenseFilter');
  filterInput.value = filter;
  filterInput.addEventListener('input', () => {
    collectLicenseInputs();
    drawLicenseList(filterInput.value);
    const again = document.getElementById('license-filter-input');
    again.focus();
    again.setSelectionRange(again.value.length, again.value.length);
  });
  const entries = licenseEditor.entries;
  const filled = entries.filter(hasLicenseData).length;
  const stats = el('div', { className: 'license-stats', text: t('licenseStats').replace('{filled}', String(filled)).replace('{total}', String(entries.length)) });
  const needle = filter.toLowerCase();
  const cards = [];
  entries.forEach((entry, index) => {
    if (!needle || String(entry.app_name).toLowerCase().includes(needle)) cards.push(licenseEntryCard(entry, index));
  });
  if (!cards.length) cards.push(el('div', { className: 'license-empty', text: t('licenseNoApps') }));
  list.replaceChildren(filterInput, stats, ...cards);
}

async function showLicenseData() {
  const chosen = requireBackupAndTarget('selectBackupForLicense');
  if (!chosen) return;
  const { backup, target } = chosen;
  const args = { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId };
  let apps;
  let stored;
  try {
    [apps, stored] = await Promise.all([invoke('get_manual_apps_from_backup', args), invoke('load_license_data', args)]);
  } catch (error) {
    appendLog(`❌ ${t('licenseLoadError')} ${errorText(error)}`);
    return;
  }
  const merged = new Map();
  for (const entry of stored ?? []) {
    merged.set(entry.app_name, {
      app_name: String(entry.app_name ?? ''),
      registered_name: entry.registered_name ?? '',
      license_key: entry.license_key ?? '',
      notes: entry.notes ?? '',
    });
  }
  for (const name of apps ?? []) {
    if (!merged.has(name)) merged.set(name, { app_name: String(name), registered_name: '', license_key: '', notes: '' });
  }
  licenseEditor = {
    entries: [...merged.values()].sort((a, b) => byLowerName(a.app_name, b.app_name)),
    timestamp: backup.timestamp,
    profileId: backup.profileId,
    readOnly: false,
  };
  E['license-modal-title'].textContent = t('licenseDataTitle');
  E['license-modal-description'].textContent = t('licenseDataDescription');
  E['license-save'].textContent = `💾 ${t('licenseSave')}`;
  E['license-cancel'].textContent = t('licenseCancel');
  drawLicenseList('');
  E['license-dialog'].showModal();
}

async function saveLicenseData() {
  collectLicenseInputs();
  const target = targetPath();
  if (!target) {
    appendLog(t('selectTargetFirst'));
    E['license-dialog'].close();
    return;
  }
  const data = licenseEditor.entries.filter((e) => e.registered_name || e.license_key || e.notes);
  try {
    await invoke('save_license_data', { targetPath: target, timestamp: licenseEditor.timestamp, data, profileId: licenseEditor.profileId });
    appendLog(`✅ ${t('licenseSaved')} (${data.length} Apps)`);
    E['license-dialog'].close();
  } catch (error) {
    appendLog(`❌ ${t('licenseSaveError')} ${errorText(error)}`);
  }
}

async function deleteBackup() {
  if (state.busy) {
    appendLog(t('operationBusy'));
    return;
  }
  const chosen = requireBackupAndTarget('selectBackupFirst');
  if (!chosen) return;
  const { backup, target } = chosen;
  try {
    const yes = await ask(`${t('confirmDeleteBackup')}\n\n${backup.label}`, { title: t('deleteBackup'), kind: 'warning' });
    if (!yes) return;
    appendLog(`${t('deletingBackup')} ${backup.label}...`);
    await invoke('delete_backup', { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId });
    appendLog(`✅ ${t('backupDeleted')}: ${backup.label}`);
    await reloadBackupList();
  } catch (error) {
    appendLog(`❌ ${t('deleteError')} ${errorText(error)}`);
  }
}

// --- restore ----------------------------------------------------------------------------------------

function restoreItemRow(item, group) {
  const row = el('label', { className: group ? 'restore-item restore-browser-grouped-item' : 'restore-item' });
  const box = el('input', { className: 'restore-checkbox', attrs: { type: 'checkbox' } });
  box.value = item.path;
  box.checked = true;
  if (group) box.dataset.restoreGroup = group;
  const info = el('span', { className: 'restore-item-info' });
  info.append(
    el('span', { className: 'restore-item-path', text: item.path }),
    el('span', { className: 'restore-item-size', text: formatSizeShort(item.source_size_bytes) }),
  );
  row.append(box, el('span', { className: 'restore-item-icon', text: restoreItemIcon(item.path) }), info);
  return row;
}

function restoreGroupRow(group, items) {
  const row = el('label', { className: 'restore-browser-group' });
  const box = el('input', { className: 'restore-browser-group-checkbox', attrs: { type: 'checkbox' } });
  box.dataset.restoreGroup = group;
  box.checked = true;
  const size = items.reduce((sum, item) => sum + (Number(item.source_size_bytes) || 0), 0);
  const name = t(group === 'chrome' ? 'restoreChromeSettings' : 'restoreFirefoxSettings');
  row.append(
    box,
    el('span', { className: 'restore-item-icon', text: group === 'chrome' ? '🌐' : '🦊' }),
    el('span', { className: 'restore-item-info', text: `${name} · ${items.length} ${t('items')} · ${formatSizeShort(size)}` }),
  );
  return row;
}

function updateGroupCheckboxes() {
  const list = E['restore-items-list'];
  for (const groupBox of list.querySelectorAll('.restore-browser-group-checkbox')) {
    const members = [...list.querySelectorAll(`.restore-checkbox[data-restore-group="${groupBox.dataset.restoreGroup}"]`)];
    const ticked = members.filter((m) => m.checked).length;
    groupBox.checked = members.length > 0 && ticked === members.length;
    groupBox.indeterminate = ticked > 0 && ticked < members.length;
  }
}

function buildRestoreList(items) {
  const groups = { chrome: [], firefox: [] };
  const rest = [];
  for (const item of items) {
    const group = browserGroupOf(String(item.path));
    if (group) groups[group].push(item);
    else rest.push(item);
  }
  const rows = [];
  for (const group of ['chrome', 'firefox']) {
    if (!groups[group].length) continue;
    rows.push(restoreGroupRow(group, groups[group]));
    for (const item of groups[group]) rows.push(restoreItemRow(item, group));
  }
  for (const item of rest) rows.push(restoreItemRow(item, ''));
  E['restore-items-list'].replaceChildren(...rows);
  updateGroupCheckboxes();
}

function onRestoreListChange(event) {
  const box = event.target;
  if (box.classList.contains('restore-browser-group-checkbox')) {
    for (const member of E['restore-items-list'].querySelectorAll(`.restore-checkbox[data-restore-group="${box.dataset.restoreGroup}"]`)) {
      member.checked = box.checked;
    }
  }
  updateGroupCheckboxes();
}

function setAllRestoreItems(checked) {
  for (const box of E['restore-items-list'].querySelectorAll('.restore-checkbox')) box.checked = checked;
  updateGroupCheckboxes();
}

const showOverlay = (id) => { E[id].style.display = 'flex'; };
const hideOverlay = (id) => { E[id].style.display = 'none'; };

async function openRestoreDialog() {
  const chosen = requireBackupAndTarget('selectRestoreBackup');
  if (!chosen) return;
  const { backup, target } = chosen;
  let details;
  try {
    details = await invoke('list_backup_files', { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId });
  } catch (error) {
    appendLog(`❌ ${t('loadBackupDetailsError')} ${errorText(error)}`);
    return;
  }
  E['restore-modal-title'].textContent = `🔄 ${t('restoreModalTitle')} - ${displayTimestamp(details.timestamp)}`;
  E['restore-select-text'].textContent = t('selectItemsToRestore');
  E['overwrite-label'].textContent = t('overwriteExisting');
  E['overwrite-hint'].textContent = t('overwriteHint');
  E['restore-select-all'].textContent = t('selectAll');
  E['restore-deselect-all'].textContent = t('deselectAll');
  E['restore-cancel'].textContent = t('cancelRestore');
  E['restore-start'].textContent = `🔄 ${t('startRestore')}`;
  buildRestoreList(details.items ?? []);
  E['restore-overwrite'].checked = false;
  showOverlay('restore-modal');
}

function logRestoreCounts(result, labels, withColon) {
  const errors = Number(result?.error_count) || 0;
  const restored = Number(result?.restored_count) || 0;
  const skipped = Number(result?.skipped_count) || 0;
  let key = 'restoreNothingChanged';
  if (errors > 0) key = 'restoreWithErrors';
  else if (restored > 0) key = 'restoreComplete';
  appendLog(`${errors > 0 ? '❌ ' : '✅ '}${t(key)}${withColon ? ':' : ''}`);
  appendLog(`   ${t(labels[0])}: ${restored}`);
  if (skipped > 0) appendLog(`   ${t(labels[1])}: ${skipped}`);
  if (errors > 0) appendLog(`   ${t(labels[2])}: ${errors}`);
  return t(key);
}

async function startRestore() {
  const items = [...E['restore-items-list'].querySelectorAll('.restore-checkbox')].filter((b) => b.checked).map((b) => b.value);
  if (!items.length) {
    appendLog(t('noItemsSelected'));
    return;
  }
  const overwrite = E['restore-overwrite'].checked;
  const backup = selectedBackup();
  const target = targetPath();
  hideOverlay('restore-modal');
  progress.reset();
  setProgressMessage(t('preparingRestore'));
  appendLog(`🔄 ${t('restoring')} ${items.length} ${t('items')}...`);
  if (!beginOperation()) return;
  state.restoreRunning = true;
  try {
    const result = await invoke('restore_items', {
      targetPath: target, timestamp: backup?.timestamp ?? '', items, overwrite, profileId: backup?.profileId ?? state.config.profile_id,
    });
    const text = logRestoreCounts(result, ['restoredItems', 'skippedItems', 'errorItems'], true);
    if ((Number(result?.error_count) || 0) > 0) for (const entry of result.errors ?? []) appendLog(`   ❌ ${entry}`);
    progress.update(100);
    setProgressMessage(text);
  } catch (error) {
    appendLog(`❌ ${t('restoreError')} ${errorText(error)}`);
    setProgressMessage(t('restoreErrorProgress'));
  } finally {
    state.restoreRunning = false;
    endOperation();
  }
}

async function quickRestore() {
  const backup = selectedBackup();
  const target = targetPath();
  if (!backup || !target) {
    appendLog(`❌ ${t('noBackupOrTargetSelected')}`);
    return;
  }
  hideOverlay('restore-modal');
  progress.reset();
  setProgressMessage(`⚡ ${t('quickRestoreProgress')}`);
  appendLog(`⚡ ${t('quickRestoreStarted')}`);
  appendLog(`   ${t('quickRestoreInstalling')}`);
  if (!beginOperation()) return;
  state.restoreRunning = true;
  try {
    const result = await invoke('quick_restore_essentials', { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId });
    const text = logRestoreCounts(result, ['installed', 'skipped', 'errors'], false);
    progress.update(100);
    setProgressMessage(text);
    for (const entry of result?.errors ?? []) appendLog(`❌ ${entry}`);
  } catch (error) {
    appendLog(`❌ ${t('quickRestoreError')} ${errorText(error)}`);
    setProgressMessage(t('quickRestoreErrorProgress'));
  } finally {
    state.restoreRunning = false;
    endOperation();
  }
}

async function openTestRestoreDialog() {
  const chosen = requireBackupAndTarget('selectTestBackup');
  if (!chosen) return;
  const { backup, target } = chosen;
  const select = E['test-restore-item'];
  select.replaceChildren(option('', t('loadingItems')));
  E['test-restore-dest'].value = '';
  showOverlay('test-restore-modal');
  try {
    const details = await invoke('list_backup_files', { targetPath: target, timestamp: backup.timestamp, profileId: backup.profileId });
    const items = (details.items ?? []).filter((item) => !INVENTORY_ITEMS.includes(item.path));
    select.replaceChildren(
      option('', t('chooseItem')),
      ...items.map((item) => option(item.path, `${item.path}  (${formatBytes(item.archive_size_bytes)})`)),
    );
    if (!items.length) appendLog(t('noTestItems'));
  } catch (error) {
    appendLog(`❌ Konnte Backup-Inhalt nicht lesen: ${errorText(error)}`);
    hideOverlay('test-restore-modal');
  }
}

async function pickTestDestination() {
  try {
    const chosen = await pickFolder(t('chooseTestDestination'));
    if (chosen) E['test-restore-dest'].value = chosen;
  } catch (error) {
    appendLog(`❌ Ordner-Auswahl fehlgeschlagen: ${errorText(error)}`);
  }
}

async function runTestRestore() {
  const item = E['test-restore-item'].value;
  const dest = E['test-restore-dest'].value;
  const backup = selectedBackup();
  const target = targetPath();
  if (!item) {
    appendLog(t('selectOneItem'));
    return;
  }
  if (!dest) {
    appendLog(t('selectDestination'));
    return;
  }
  if (!backup || !target) {
    appendLog(t('missingBackupTarget'));
    return;
  }
  hideOverlay('test-restore-modal');
  progress.reset();
  setProgressMessage(t('restoreTestRunning'));
  appendLog(`🧪 Test-Restore: ${item} -> ${dest}`);
  if (!beginOperation()) return;
  state.restoreRunning = true;
  try {
    const result = await invoke('test_restore_item', {
      targetPath: target, timestamp: backup.timestamp, itemPath: item, destDir: dest, profileId: backup.profileId,
    });
    progress.update(100);
    setProgressMessage(t('restoreTestComplete'));
    appendLog(`✅ Test-Restore OK: ${result.file_count} Dateien, ${formatBytes(result.bytes_extracted)}`);
    appendLog(`   📁 Entpackt nach: ${result.extracted_path}`);
  } catch (error) {
    setProgressMessage(t('restoreTestFailed'));
    appendLog(`❌ Test-Restore Fehler: ${errorText(error)}`);
  } finally {
    state.restoreRunning = false;
    endOperation();
  }
}

// --- profiles -----------------------------------------------------------------------------------------

async function fillProfilePicker() {
  const profiles = (await invoke('list_profiles')) ?? [];
  const select = E['profile-select'];
  select.replaceChildren(...profiles.map((p) => option(p.id, p.name)));
  select.value = state.config.profile_id;
  E['profile-delete'].disabled = state.busy || profiles.length <= 1;
}

function setProfileControlsEnabled(enabled) {
  for (const id of PROFILE_CONTROLS) E[id].disabled = !enabled || state.busy;
  if (enabled) E['profile-delete'].disabled = state.busy || profileCount() <= 1;
}

// A whole profile replaces the page's configuration and everything drawn from it.
function adoptProfile(config) {
  state.config = { ...config };
  if (!Array.isArray(state.config.default_directories) || !state.config.default_directories.length) {
    state.config.default_directories = [...DEFAULT_DIRECTORIES];
  }
  if (!Array.isArray(state.config.directories)) state.config.directories = [];
  applyLanguage(state.config.language || 'de');
  applyTheme(state.config.theme || 'auto');
  renderDirectories();
  renderTargetLine();
  renderVolumeSelect();
}

const refillPicker = () => fillProfilePicker().catch((error) => appendLog(`${t('saveError')} ${errorText(error)}`));

async function switchProfile() {
  const chosen = E['profile-select'].value;
  if (state.busy || chosen === state.config.profile_id) {
    E['profile-select'].value = state.config.profile_id;
    return;
  }
  setProfileControlsEnabled(false);
  try {
    const config = await invoke('select_profile', { profileId: chosen });
    adoptProfile(config);
    await fillProfilePicker();
    await reloadBackupList();
    appendLog(`${t('profileSelected')} ${state.config.profile_name}`);
  } catch (error) {
    appendLog(`${t('saveError')} ${errorText(error)}`);
    E['profile-select'].value = state.config.profile_id;
  } finally {
    setProfileControlsEnabled(true);
    await refillPicker();
  }
}

const PROFILE_DIALOG_TEXTS = {
  new: ['profileDialogNew', 'newProfilePrompt'],
  duplicate: ['profileDialogDuplicate', 'duplicateProfilePrompt'],
  rename: ['profileDialogRename', 'renameProfilePrompt'],
};

function openProfileDialog(mode) {
  if (state.busy) return;
  profileDialogMode = mode;
  const [title, description] = PROFILE_DIALOG_TEXTS[mode];
  E['profile-dialog-title'].textContent = t(title);
  E['profile-dialog-description'].textContent = t(description);
  const name = state.config.profile_name ?? '';
  E['profile-name-input'].value = mode === 'new' ? '' : mode === 'duplicate' ? `${name} 2` : name;
  E['profile-dialog'].showModal();
  E['profile-name-input'].focus();
  E['profile-name-input'].select();
}

async function saveProfileDialog() {
  const name = E['profile-name-input'].value.trim();
  if (!name) {
    E['profile-name-input'].focus();
    return;
  }
  setProfileControlsEnabled(false);
  E['profile-dialog-save'].disabled = true;
  try {
    if (profileDialogMode === 'rename') {
      await invoke('rename_profile', { profileId: state.config.profile_id, name });
      state.config.profile_name = name;
      await fillProfilePicker();
    } else {
      const created = await invoke('create_profile', { name, copyCurrent: profileDialogMode === 'duplicate' });
      // Creating leaves the active profile as it was; the new one is made active here.
      const config = await invoke('select_profile', { profileId: created.profile_id });
      adoptProfile(config);
      await fillProfilePicker();
      await reloadBackupList();
      appendLog(`${t('profileCreated')} ${state.config.profile_name}`);
    }
    E['profile-dialog'].close();
  } catch (error) {
    appendLog(`${t('saveError')} ${errorText(error)}`);
  } finally {
    E['profile-dialog-save'].disabled = false;
    setProfileControlsEnabled(true);
    await refillPicker();
  }
}

async function deleteProfile() {
  if (state.busy) return;
  try {
    const profiles = (await invoke('list_profiles')) ?? [];
    if (profiles.length <= 1) return;
    const yes = await ask(tf('deleteProfilePrompt', state.config.profile_name), { title: t('deleteProfile'), kind: 'warning' });
    if (!yes) return;
    const current = state.config.profile_id;
    const other = profiles.find((p) => p.id !== current);
    await invoke('select_profile', { profileId: other.id });
    await invoke('delete_profile', { profileId: current });
    adoptProfile(await invoke('load_config'));
    await fillProfilePicker();
    await reloadBackupList();
  } catch (error) {
    appendLog(`${t('saveError')} ${errorText(error)}`);
  }
}

// --- settings dialog ----------------------------------------------------------------------------------

function renderDefaultDirectories() {
  E['default-directories-list'].replaceChildren(...folderRows(editedDefaults, (path) => {
    editedDefaults = editedDefaults.filter((p) => p !== path);
    renderDefaultDirectories();
  }));
}

async function addDefaultDirectory() {
  try {
    const chosen = await pickFolder(t('addFolder'));
    if (!chosen) return;
    const form = homeRelative(chosen, await invoke('get_home_dir'));
    if (!editedDefaults.includes(form)) editedDefaults = [...editedDefaults, form];
    renderDefaultDirectories();
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
  }
}

async function detectAppSettings() {
  E['app-settings-paths'].replaceChildren();
  for (const id of APP_SETTINGS_IDS) E[`${id}-settings-status`].textContent = t('appSettingsDetecting');
  try {
    const sources = (await invoke('get_app_settings_sources')) ?? [];
    const lines = [];
    for (const source of sources) {
      const status = APP_SETTINGS_IDS.includes(source.id) ? E[`${source.id}-settings-status`] : null;
      const paths = Array.isArray(source.paths) ? source.paths : [];
      if (status) status.textContent = paths.length ? `${paths.length} ${t('appSettingsFound')}` : t('appSettingsAbsent');
      for (const path of paths) lines.push(el('li', { text: `${source.name}: ${path}` }));
    }
    E['app-settings-paths'].replaceChildren(...lines);
  } catch (error) {
    for (const id of APP_SETTINGS_IDS) E[`${id}-settings-status`].textContent = t('appSettingsDetectError');
    appendLog(`${t('appSettingsDetectError')} ${errorText(error)}`);
  }
}

function openSettings() {
  editedDefaults = [...(state.config.default_directories ?? [])];
  renderDefaultDirectories();
  for (const [id, key] of SETTINGS_CHECKBOXES) E[id].checked = Boolean(state.config[key]);
  for (const id of APP_SETTINGS_IDS) E[`backup-${id}-settings`].checked = Boolean(state.config[`backup_${id}_settings`]);
  E['throttle-mb-per-s'].value = String(normalizeThrottle(state.config.throttle_mb_per_s, 80));
  E['throttle-mb-per-s'].disabled = !E['throttle-enabled'].checked;
  E['settings-dialog'].showModal();
  detectAppSettings();
}

async function saveSettings() {
  const record = { ...state.config, default_directories: [...editedDefaults] };
  for (const [id, key] of SETTINGS_CHECKBOXES) record[key] = E[id].checked;
  record.throttle_mb_per_s = normalizeThrottle(E['throttle-mb-per-s'].value, state.config.throttle_mb_per_s);
  for (const id of APP_SETTINGS_IDS) record[`backup_${id}_settings`] = E[`backup-${id}-settings`].checked;
  E['settings-save'].disabled = true;
  try {
    await invoke('save_config', { config: record });
    state.config = record;
    appendLog(t('settingsSaved'));
    E['settings-dialog'].close();
  } catch (error) {
    appendLog(`${t('saveError')} ${errorText(error)}`);
  } finally {
    E['settings-save'].disabled = false;
  }
}

// --- user folders -------------------------------------------------------------------------------------

function userFolderRow(folder) {
  const readable = Boolean(folder.readable);
  const row = el('div', { className: readable ? 'user-folder-item' : 'user-folder-item no-access' });
  row.append(
    el('span', { className: 'user-folder-icon', text: folder.is_current_user ? '🏠' : '👤' }),
    el('span', { className: 'user-folder-name', text: folder.name, title: folder.path }),
    el('span', { className: readable ? 'access-ok' : 'access-denied', text: readable ? '✓' : '🔒' }),
  );
  const add = el('button', { className: 'btn btn-small select-user-home', text: t('addFolder'), attrs: { type: 'button' } });
  const sub = el('button', { className: 'btn btn-small select-user-subfolder', text: t('selectSubfolder'), attrs: { type: 'button' } });
  add.disabled = !readable;
  sub.disabled = !readable;
  add.addEventListener('click', async () => {
    await addSourceFolder(folder.path);
    E['user-folder-dialog'].close();
  });
  sub.addEventListener('click', async () => {
    E['user-folder-dialog'].close();
    let chosen;
    try {
      chosen = await pickFolder(t('selectSubfolder'), folder.path);
    } catch (error) {
      appendLog(`${t('selectError')} ${errorText(error)}`);
      return;
    }
    if (chosen) await addSourceFolder(chosen);
  });
  row.append(add, sub);
  return row;
}

async function openUserFolders() {
  let folders;
  try {
    folders = (await invoke('list_user_folders')) ?? [];
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
    return;
  }
  const rows = [];
  const own = folders.filter((f) => f.is_current_user);
  const others = folders.filter((f) => !f.is_current_user);
  if (own.length) rows.push(el('div', { className: 'user-folder-header', text: `👤 ${t('currentUser')}` }), ...own.map(userFolderRow));
  if (others.length) rows.push(el('div', { className: 'user-folder-header', text: `👥 ${t('otherUsers')}` }), ...others.map(userFolderRow));
  E['user-folder-list'].replaceChildren(...rows);
  E['user-folder-dialog'].showModal();
}

// --- log buttons --------------------------------------------------------------------------------------

async function copyLog() {
  try {
    await navigator.clipboard.writeText(E['log-output'].textContent);
    appendLog(t('copySuccess'));
  } catch (error) {
    appendLog(`${t('copyError')} ${errorText(error)}`);
  }
}

async function saveLog() {
  try {
    const name = `backup-log-${new Date().toISOString().slice(0, 10)}.txt`;
    const path = await plugin('dialog', 'save', { title: t('save'), defaultPath: name, filters: [{ name: 'Text', extensions: ['txt'] }] });
    if (!path) return;
    await plugin('fs', 'writeTextFile', { path, contents: E['log-output'].textContent });
    appendLog(`${t('saveSuccess')} ${path}`);
  } catch (error) {
    appendLog(`${t('saveError')} ${errorText(error)}`);
  }
}

function clearLog() {
  state.logEntries = [];
  E['log-output'].replaceChildren();
  appendLog(t('logCleared'));
}

// --- self-update --------------------------------------------------------------------------------------

// Follows the updater's "Started", "Progress" and "Finished" events; answers the title key to show.
export function updateMeter() {
  let total = 0;
  let received = 0;
  const meter = (progressEvent) => {
    const kind = progressEvent?.event;
    const data = progressEvent?.data ?? {};
    if (kind === 'Started') {
      total = Number(data.contentLength) || 0;
      return null;
    }
    if (kind === 'Progress') {
      received += Number(data.chunkLength) || 0;
      if (total <= 0) return 'updatePreparing';
      meter.percent = Math.round((received / total) * 100);
      return 'updateDownloading';
    }
    if (kind === 'Finished') return 'updateInstalling';
    return null;
  };
  meter.percent = 0;
  return meter;
}

async function checkForUpdates(interactive) {
  if (state.updateCheckRunning) return;
  if (state.busy) {
    if (interactive) appendLog(t('updateBusy'));
    return;
  }
  state.updateCheckRunning = true;
  let savedTitle = 'Tessary';
  try {
    savedTitle = (await plugin('window', 'title')) || 'Tessary';
  } catch {
    // the default title stands in
  }
  const showTitle = (title) => plugin('window', 'setTitle', { title }).catch(() => {});
  const resetTitle = () => showTitle(savedTitle);
  const title = t('updateTitle');
  try {
    const update = await plugin('updater', 'check');
    if (!update) {
      if (interactive) {
        const version = await plugin('app', 'getVersion');
        await ask(tf('updateUpToDate', version), { title, kind: 'info', okLabel: t('close') });
      }
      return;
    }
    if (state.busy) {
      if (interactive) appendLog(t('updateBusy'));
      return;
    }
    const install = await ask(tf('updateAvailable', update.version, update.currentVersion), {
      title, kind: 'info', okLabel: t('updateInstall'), cancelLabel: t('updateLater'),
    });
    if (!install) return;
    if (state.busy) {
      appendLog(t('updateBusy'));
      return;
    }
    await showTitle(t('updatePreparing'));
    const meter = updateMeter();
    let stopListening = null;
    try {
      stopListening = await listen('updater-progress', ({ payload }) => {
        const key = meter(payload);
        if (key) showTitle(key === 'updateDownloading' ? tf(key, meter.percent) : t(key));
      });
    } catch {
      // without progress events the title stays at the preparing text
    }
    try {
      await plugin('updater', 'downloadAndInstall');
    } finally {
      if (typeof stopListening === 'function') stopListening();
    }
    await showTitle(t('updateInstalling'));
    await resetTitle();
    await ask(tf('updateDone', update.version), { title, kind: 'info', okLabel: t('updateRestart') });
    // Never restart under a running operation.
    if (state.busy) {
      appendLog(t('updateBusy'));
      return;
    }
    await invoke('restart_app');
  } catch (error) {
    await resetTitle();
    console.error('Update check failed:', errorText(error));
    if (interactive) {
      await ask(`${t('updateFailed')}\n\n${errorText(error)}`, { title, kind: 'warning', okLabel: t('close') }).catch(() => {});
    }
  } finally {
    await resetTitle();
    state.updateCheckRunning = false;
  }
}

// --- window state ------------------------------------------------------------------------------------

function watchWindowState() {
  let resizeTimer = 0;
  let moveTimer = 0;
  const save = async () => {
    try {
      const [size, position, scale] = await Promise.all([
        plugin('window', 'innerSize'), plugin('window', 'outerPosition'), plugin('window', 'scaleFactor'),
      ]);
      const factor = Number(scale) || 1;
      await invoke('save_window_state', {
        width: Math.round(size.width / factor),
        height: Math.round(size.height / factor),
        x: Math.round(position.x / factor),
        y: Math.round(position.y / factor),
      });
    } catch {
      // the window state is best effort
    }
  };
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(save, 500);
  });
  // The page sees no event of its own when only the window moves; the shell reports it.
  listen('window-moved', () => {
    clearTimeout(moveTimer);
    moveTimer = setTimeout(save, 500);
  }).catch((error) => console.error('listen window-moved failed:', error));
}

// --- start-up -----------------------------------------------------------------------------------------

async function detectBackupVolume() {
  try {
    const found = await invoke('detect_backup_volume');
    if (!found || !(Number(found.backup_count) > 0)) return;
    const message = t('backupVolumeDetectedMsg').replace('{name}', String(found.volume_name)).replace('{count}', String(found.backup_count));
    if (!(await ask(message, { title: t('backupVolumeDetected'), kind: 'info' }))) return;
    state.config.target_volume = found.volume_path;
    state.config.target_mount_source = mountSourceOf(found.volume_path);
    state.config.target_directory = '';
    E['volume-select'].value = found.volume_path;
    renderTargetLine();
    await saveConfig();
    await reloadBackupList();
    appendLog(t('restoreModeActivated'));
    const select = E['backup-select'];
    if (found.latest_timestamp && select.options.length > 1) {
      const match = [...select.options].find((o) => o.value === found.latest_timestamp);
      if (match) match.selected = true;
    }
  } catch {
    // the offer is optional
  }
}

async function startUp() {
  try {
    const version = await plugin('app', 'getVersion');
    for (const node of document.querySelectorAll('[data-app-version]')) node.textContent = `v${version}`;
  } catch (error) {
    appendLog(`App-Version konnte nicht gelesen werden: ${errorText(error)}`);
  }
  appendLog(t('started'));
  for (const [event, handler] of [['backup-activity', onBackupActivity], ['backup-log', onBackupLog], ['backup-progress', onBackupProgress]]) {
    try {
      await listen(event, handler);
    } catch (error) {
      console.error(`listen ${event} failed:`, error);
    }
  }
  try {
    const config = await invoke('load_config');
    state.config = { ...config };
    if (!Array.isArray(state.config.default_directories) || !state.config.default_directories.length) {
      state.config.default_directories = [...DEFAULT_DIRECTORIES];
    }
    if (!Array.isArray(state.config.directories) || !state.config.directories.length) {
      state.config.directories = [...state.config.default_directories];
    }
    if (state.config.language) applyLanguage(state.config.language);
    if (state.config.theme) applyTheme(state.config.theme);
    renderDirectories();
    renderTargetLine();
    appendLog(t('configLoaded'));
  } catch {
    state.config.default_directories = [...DEFAULT_DIRECTORIES];
    state.config.directories = [...DEFAULT_DIRECTORIES];
    renderDirectories();
    appendLog(t('defaultConfigUsed'));
  }
  try {
    await fillProfilePicker();
  } catch (error) {
    appendLog(`${t('selectError')} ${errorText(error)}`);
    return;
  }
  await loadVolumes();
  await reloadBackupList();
  await checkFullDiskAccess();
  await detectBackupVolume();
  try {
    appendLog(t((await invoke('check_homebrew')) ? 'homebrewFound' : 'homebrewNotInstalled'));
  } catch {
    appendLog(t('homebrewCheckFailed'));
  }
  try {
    appendLog(t((await invoke('check_mas')) ? 'masFound' : 'masNotInstalled'));
  } catch {
    // optional
  }
  setTimeout(() => checkForUpdates(false), 3000);
}

const HANDLERS = [
  ['btn-update', 'click', () => checkForUpdates(true)],
  ['btn-help', 'click', showHelp],
  ['help-close', 'click', () => E['help-dialog'].close()],
  ['btn-settings', 'click', openSettings],
  ['btn-language', 'click', toggleLanguage],
  ['btn-theme', 'click', cycleTheme],
  ['profile-select', 'change', switchProfile],
  ['profile-new', 'click', () => openProfileDialog('new')],
  ['profile-duplicate', 'click', () => openProfileDialog('duplicate')],
  ['profile-rename', 'click', () => openProfileDialog('rename')],
  ['profile-delete', 'click', deleteProfile],
  ['profile-dialog-save', 'click', saveProfileDialog],
  ['profile-dialog-cancel', 'click', () => E['profile-dialog'].close()],
  ['volume-select', 'change', chooseVolume],
  ['refresh-volumes', 'click', loadVolumes],
  ['browse-target', 'click', browseTarget],
  ['add-directory', 'click', addDirectory],
  ['add-user-directory', 'click', openUserFolders],
  ['user-folder-close', 'click', () => E['user-folder-dialog'].close()],
  ['add-system-configs', 'click', addSystemConfigs],
  ['reset-directories', 'click', resetDirectories],
  ['btn-backup', 'click', startBackup],
  ['btn-cancel', 'click', cancelOperation],
  ['btn-restore', 'click', openRestoreDialog],
  ['restore-select-all', 'click', () => setAllRestoreItems(true)],
  ['restore-deselect-all', 'click', () => setAllRestoreItems(false)],
  ['restore-items-list', 'change', onRestoreListChange],
  ['restore-cancel', 'click', () => hideOverlay('restore-modal')],
  ['restore-start', 'click', startRestore],
  ['restore-quick', 'click', quickRestore],
  ['btn-test-restore', 'click', openTestRestoreDialog],
  ['test-restore-pick-dest', 'click', pickTestDestination],
  ['test-restore-cancel', 'click', () => hideOverlay('test-restore-modal')],
  ['test-restore-start', 'click', runTestRestore],
  ['btn-restore-test', 'click', verifyBackup],
  ['show-files', 'click', showFiles],
  ['show-manual-apps', 'click', showManualApps],
  ['show-license-data', 'click', showLicenseData],
  ['license-save', 'click', saveLicenseData],
  ['license-cancel', 'click', () => E['license-dialog'].close()],
  ['btn-delete-backup', 'click', deleteBackup],
  ['copy-log', 'click', copyLog],
  ['save-log', 'click', saveLog],
  ['clear-log', 'click', clearLog],
  ['add-default-directory', 'click', addDefaultDirectory],
  ['settings-save', 'click', saveSettings],
  ['settings-cancel', 'click', () => E['settings-dialog'].close()],
];

function wirePage() {
  for (const node of document.querySelectorAll('[id]')) E[node.id] = node;
  progress = new ProgressView(E['progress-fill'], E['progress-percentage'], () => ({
    unknown: t('progressUnknown'),
    overall: t('progressOverall'),
  }));
  for (const [id, type, handler] of HANDLERS) E[id].addEventListener(type, handler);
  // A disabled button ignores click(); the menu's clicks still reach these handlers, which refuse with a line.
  for (const [id, handler] of [['btn-backup', startBackup], ['btn-restore-test', verifyBackup]]) {
    const button = E[id];
    button.click = () => (button.disabled ? handler() : HTMLElement.prototype.click.call(button));
  }
  // Enter acts as the Save button: not while it is disabled (a save is running).
  E['profile-name-input'].addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      if (!E['profile-dialog-save'].disabled) saveProfileDialog();
    }
  });
  E['throttle-enabled'].addEventListener('change', () => {
    E['throttle-mb-per-s'].disabled = !E['throttle-enabled'].checked;
    if (E['throttle-enabled'].checked) E['throttle-mb-per-s'].focus();
  });
  listen('restore-log', onBackupLog).catch((error) => console.error('listen restore-log failed:', error));
  listen('restore-progress', onRestoreProgress).catch((error) => console.error('listen restore-progress failed:', error));
  window.addEventListener('focus', () => { checkFullDiskAccess(); });
  window.showHelp = showHelp;
  setTimeout(watchWindowState, 200);
  applyTexts();
  progress.render();
  setStatus(state.lastStatus);
  setProgressMessage(state.lastProgressMessage);
}

if (typeof document !== 'undefined') {
  wirePage();
  startUp();
}
