// The user's road through the real backend: target and folders, a backup with live progress, the list,
// verification, the backup's views, restore with and without overwrite, test restore, resume and discard
// of an interrupted backup, deletion; quick restore, and the ends of operations a cancel came too late for. Steps whose command the backend does not offer yet are skipped.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App } from './harness.js';

const MARKUP_FOLDER = '<img src=x onerror="window.__hit=1">';

// Harmless calls that tell whether a command has an implementation behind it.
const PROBES = {
  get_external_volumes: {},
  check_read_permission: { path: '/' },
  get_home_dir: {},
  check_full_disk_access: {},
  create_backup: { targetPath: '/nonexistent', directories: [], incremental: true, resumeTimestamp: null, profileId: 'standard' },
  restore_items: { targetPath: '/nonexistent', timestamp: '20000101-000000', items: [], overwrite: false, profileId: 'standard' },
  test_restore_item: { targetPath: '/nonexistent', timestamp: '20000101-000000', itemPath: '~/x', destDir: '/nonexistent', profileId: 'standard' },
  get_manual_apps_from_backup: { targetPath: '/nonexistent', timestamp: '20000101-000000', profileId: 'standard' },
  quick_restore_essentials: { targetPath: '/nonexistent', timestamp: '20000101-000000', profileId: 'standard' },
};

describe('backup, verification and restore in the window', () => {
  let app;
  const wired = {};
  const needs = (t, ...commands) => {
    const missing = commands.filter((c) => !wired[c]);
    if (missing.length) t.skip(`backend has no ${missing.join(', ')} yet`);
    return missing.length === 0;
  };
  const target = '/Volumes/Backup';
  const status = () => app.page.locator('#status').textContent();
  const selectedText = () => app.page.locator('#backup-select').evaluate((s) => s.selectedOptions[0]?.textContent ?? '');

  before(async () => {
    app = await App.start({
      volumes: ['Backup'],
      home: {
        'Documents/report.txt': 'Bericht v1\n',
        'Documents/notes/a.md': '# a\n',
        [`${MARKUP_FOLDER}/b.txt`]: 'b\n',
        'restore-tests': null,
      },
    });
    await app.open();
    for (const [command, args] of Object.entries(PROBES)) wired[command] = await app.wired(command, args);
    await app.open();
  });
  after(() => app?.close());

  test('choose the target volume and the folders', async (t) => {
    if (!needs(t, 'get_external_volumes', 'check_read_permission', 'get_home_dir')) return;
    const label = await app.page.locator(`#volume-select option[value="${target}"]`).textContent();
    assert.match(label, /^Backup \(\d+\.\d GB frei\)$/);
    await app.page.selectOption('#volume-select', target);
    await app.page.waitForFunction(() => document.getElementById('target-path-display').textContent === '/Volumes/Backup');
    await app.page.waitForFunction(() => document.getElementById('backup-select').options[0].textContent === 'Keine Backups vorhanden');

    // empty the default list, then add two folders of the home folder through the folder dialog
    while (await app.page.locator('#directories-list .remove-dir').count()) await app.page.locator('#directories-list .remove-dir').first().click();
    for (const folder of ['Documents', MARKUP_FOLDER]) {
      await app.answerDialog(join(app.home, folder));
      await app.page.click('#add-directory');
      await app.waitForLog(new RegExp(`Ordner hinzugefügt: ~/${folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    }
    // a folder already listed is not added again
    await app.answerDialog(join(app.home, 'Documents'));
    await app.page.click('#add-directory');
    await app.page.waitForFunction(async () => (await window.__TESSARY__.invoke('load_config')).directories.length === 2);
    assert.deepEqual(await app.page.locator('#directories-list .dir-path').allTextContents(), ['~/Documents', `~/${MARKUP_FOLDER}`]);
    const config = await app.invoke('load_config');
    assert.equal(config.target_volume, target);
    assert.deepEqual(config.directories, ['~/Documents', `~/${MARKUP_FOLDER}`]);
    assert.equal(await app.page.locator('img').count(), 0);
    await app.screenshot('road-1-target-de');
  });

  test('the settings dialog saves the profile\'s options', async () => {
    await app.page.click('#btn-settings');
    await app.page.waitForFunction(() => document.getElementById('settings-dialog').open);
    // this machine has neither Homebrew nor the App Store tool, so the first configuration has both off
    assert.equal(await app.page.isChecked('#backup-homebrew'), false);
    assert.equal(await app.page.isChecked('#backup-mas'), false);
    assert.equal(await app.page.isDisabled('#throttle-mb-per-s'), true);
    await app.screenshot('road-0-settings-de');
    await app.page.check('#throttle-enabled');
    assert.equal(await app.page.isDisabled('#throttle-mb-per-s'), false);
    await app.page.fill('#throttle-mb-per-s', '120.6');
    await app.page.uncheck('#throttle-enabled');
    await app.page.click('#settings-save');
    await app.waitForLog(/Einstellungen gespeichert\./);
    const config = await app.invoke('load_config');
    assert.equal(config.backup_homebrew, false);
    assert.equal(config.backup_mas, false);
    assert.equal(config.throttle_enabled, false);
    assert.equal(config.throttle_mb_per_s, 121);

    // a cancelled edit leaves the profile as saved
    await app.page.click('#btn-settings');
    await app.page.check('#backup-homebrew');
    await app.page.click('#settings-cancel');
    await app.page.click('#btn-settings');
    assert.equal(await app.page.isChecked('#backup-homebrew'), false);
    await app.page.click('#settings-cancel');
  });

  test('a backup runs with live progress and lands in the list', async (t) => {
    if (!needs(t, 'get_external_volumes', 'create_backup', 'check_full_disk_access')) return;
    await app.page.evaluate(() => {
      window.__seen = [];
      const bar = document.getElementById('progress-fill').parentElement;
      new MutationObserver(() => window.__seen.push(Number(bar.getAttribute('aria-valuenow') ?? -1)))
        .observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
    });
    await app.operation('#btn-backup', {
      whileBusy: ['#btn-backup', '#btn-update'],
      onStarted: () => app.screenshot('road-2-running-de'),
    });
    // a second start, as the menu sends it, and the update check are refused while the backup runs
    const refused = await app.log();
    assert.match(refused, /\] Ein Vorgang läuft bereits\. Bitte warten\.\n/);
    assert.match(refused, /\] Updates können erst installiert werden, wenn kein Backup, keine Prüfung und keine Wiederherstellung läuft\.\n/);
    assert.equal(await status(), 'Backup abgeschlossen!');
    assert.equal(await app.page.locator('#progress-message').textContent(), 'Backup abgeschlossen!');
    const seen = (await app.page.evaluate(() => window.__seen)).filter((v) => v >= 0);
    assert.ok(seen.some((v) => v > 0), `bar never moved: ${seen}`);
    assert.deepEqual(seen, [...seen].sort((a, b) => a - b), 'the bar went backwards');
    assert.match(await app.page.locator('#progress-percentage').textContent(), /^Gesamtfortschritt: \d+ %$/);
    assert.equal((await app.records()).notifications.length, 1);

    const options = await app.page.locator('#backup-select option').allTextContents();
    assert.equal(options.length, 2);
    assert.match(options[1], /^\[Standard\] \d{2}\.\d{2}\.\d{4} \d{2}:\d{2}.* \[noch nicht verifiziert\]$/);
    await app.page.selectOption('#backup-select', { index: 1 });
    await app.screenshot('road-3-listed-de');
  });

  test('verification checks the backup and marks it verified', async (t) => {
    if (!needs(t, 'create_backup')) return;
    await app.operation('#btn-restore-test');
    const log = await app.log();
    assert.match(log, /\] 🔍 Parallele Verifizierung von 2 Dateien\.\.\.\n.*\] ✅ Alle 2 Dateien erfolgreich verifiziert \(parallel\)!\n/s);
    assert.doesNotMatch(log, /✅ ✅/);
    assert.equal(await status(), '✅ Alle 2 Dateien erfolgreich verifiziert (parallel)!');
    assert.match(await selectedText(), /\[✓ verifiziert\]$/);
    assert.equal(await app.page.locator('#progress-message').textContent(), 'Bereit');
  });

  test('the backup\'s files, hand-installed applications and licence notes', async (t) => {
    if (!needs(t, 'create_backup', 'get_manual_apps_from_backup')) return;
    await app.page.click('#clear-log');
    await app.page.click('#show-files');
    await app.waitForLog(/✅ Dateiliste abgeschlossen/);
    const files = await app.log();
    assert.match(files, /=== Dateiliste \(\d{8}-\d{6}\) ===/);
    assert.match(files, /📁 ~\/Documents\n/);
    assert.ok(files.includes(`📁 ~/${MARKUP_FOLDER}\n`));
    assert.match(files, /   📦 documents-[0-9a-f]{64}\.aarset \(.+ → .+, --?[\d.]+%\)/);

    await app.page.click('#show-manual-apps');
    await app.waitForLog(/=== 📦 Manuell installierte Apps/);

    // a stored note for an application no longer listed is still shown
    const { value: timestamp } = await app.page.locator('#backup-select').evaluate((s) => ({ value: s.value }));
    await app.invoke('save_license_data', {
      targetPath: target, timestamp, profileId: 'standard',
      data: [{ app_name: 'Zeichner', registered_name: 'Anna', license_key: 'KEY-1111', notes: '' }],
    });
    await app.page.click('#show-license-data');
    await app.page.waitForFunction(() => document.getElementById('license-dialog').open);
    const key = app.page.locator('input[data-field="license_key"]');
    assert.equal(await key.getAttribute('type'), 'password');
    assert.equal(await key.inputValue(), 'KEY-1111');
    await app.page.locator('.reveal-secret').click();
    assert.equal(await key.getAttribute('type'), 'text');
    await app.screenshot('road-5-licences-de');
    await key.fill('KEY-2222');
    await app.page.click('#license-save');
    await app.waitForLog(/✅ Registrierungsdaten gespeichert\. \(1 Apps\)/);
    const stored = await app.invoke('load_license_data', { targetPath: target, timestamp, profileId: 'standard' });
    assert.equal(stored[0].license_key, 'KEY-2222');
    assert.ok(!(await app.log()).includes('KEY-'), 'a licence key reached the log');
  });

  async function restoreDocuments(overwrite, language = 'de') {
    await app.page.click('#btn-restore');
    await app.page.waitForFunction(() => document.getElementById('restore-modal').style.display === 'flex');
    await app.page.click('#restore-deselect-all');
    await app.page.locator('.restore-checkbox[value="~/Documents"]').check();
    if (overwrite) await app.page.locator('#restore-overwrite').check();
    else await app.screenshot(`road-6-restore-dialog-${language}`);
    await app.operation('#restore-start');
  }

  test('restore one item without overwrite, then with overwrite', async (t) => {
    if (!needs(t, 'create_backup', 'restore_items')) return;
    const report = join(app.home, 'Documents/report.txt');
    writeFileSync(report, 'geändert\n');
    await app.page.click('#clear-log');
    await restoreDocuments(false);
    assert.equal(readFileSync(report, 'utf8'), 'geändert\n');
    assert.match(await app.log(), /✅ .+:\n.*   Wiederhergestellt: \d+\n/);
    await app.screenshot('road-6-restored-de');

    await restoreDocuments(true);
    assert.equal(readFileSync(report, 'utf8'), 'Bericht v1\n');
  });

  test('test restore extracts into the folder the backend names', async (t) => {
    if (!needs(t, 'create_backup', 'test_restore_item')) return;
    const dest = join(app.home, 'restore-tests');
    await app.page.click('#btn-test-restore');
    await app.page.waitForFunction(() => document.getElementById('test-restore-item').options.length > 1);
    const offered = await app.page.locator('#test-restore-item option').evaluateAll((o) => o.map((e) => e.value));
    assert.ok(offered.every((v) => !['homebrew-packages', 'mas-apps', 'vscode-extensions', 'homebrew-cache', 'safari-settings'].includes(v)));
    await app.page.selectOption('#test-restore-item', '~/Documents');
    await app.answerDialog(dest);
    await app.page.click('#test-restore-pick-dest');
    await app.page.waitForFunction(() => document.getElementById('test-restore-dest').value !== '');
    await app.screenshot('road-7-test-restore-de');
    await app.operation('#test-restore-start');
    const log = await app.log();
    assert.match(log, /✅ Test-Restore OK: \d+ Dateien, .+\n/);
    const extracted = log.match(/   📁 Entpackt nach: (.+)\n/)[1];
    assert.ok(extracted.startsWith(`${dest}/`), extracted);
    assert.ok(existsSync(extracted), `${extracted} missing`);
    assert.deepEqual(readdirSync(dest), [extracted.slice(dest.length + 1)]);
  });

  test('quick restore brings missing essentials back and overwrites nothing', async (t) => {
    if (!needs(t, 'create_backup', 'quick_restore_essentials')) return;
    const notes = join(app.home, 'Documents/notes/a.md');
    const report = join(app.home, 'Documents/report.txt');
    rmSync(notes);
    writeFileSync(report, 'geändert\n');
    await app.page.click('#clear-log');
    await app.page.click('#btn-restore');
    await app.page.waitForFunction(() => document.getElementById('restore-modal').style.display === 'flex');
    await app.operation('#restore-quick');
    assert.equal(readFileSync(notes, 'utf8'), '# a\n');
    assert.equal(readFileSync(report, 'utf8'), 'geändert\n');
    const log = await app.log();
    assert.match(log, /\] ⚡ Quick-Restore gestartet\.\.\.\n/);
    assert.match(log, /\] ✅ Wiederherstellung abgeschlossen\n.*\]    Installiert: [1-9]\d*\n/);
    assert.equal(await app.page.locator('#progress-message').textContent(), 'Wiederherstellung abgeschlossen');
    await app.screenshot('road-8-quick-restore-de');
    writeFileSync(report, 'Bericht v1\n');
  });

  // Runs the operation the button starts; its answer is held back until a cancel has been asked for.
  async function cancelTooLate(button, command) {
    await app.page.click('#clear-log');
    await app.hold({ answer: command });
    await app.operation(button, {
      onStarted: async () => {
        await app.held({ answer: command });
        await app.page.click('#btn-cancel');
        await app.waitForLog(/\] Abbruch läuft …\n/);
        await app.release({ answer: command });
      },
    });
  }

  test('a backup that finished while a cancel was asked for is reported as finished', async (t) => {
    if (!needs(t, 'create_backup')) return;
    const notified = (await app.records()).notifications.length;
    await cancelTooLate('#btn-backup', 'create_backup');
    assert.equal(await status(), 'Backup abgeschlossen!');
    assert.equal(await app.page.locator('#progress-message').textContent(), 'Backup abgeschlossen!');
    assert.equal((await app.records()).notifications.length, notified + 1);
  });

  test('a verification that found failed files is reported as failed, also after a cancel', async (t) => {
    if (!needs(t, 'create_backup')) return;
    await app.page.selectOption('#backup-select', { index: 1 });
    const timestamp = await app.page.locator('#backup-select').inputValue();
    const folder = app.inNamespace(`${target}/tessary/data/${timestamp}`);
    const archive = join(folder, readdirSync(folder).find((n) => n.startsWith('documents-') && n.endsWith('.aarset')));
    const original = readFileSync(archive);
    const broken = Buffer.from(original);
    broken[broken.length >> 1] ^= 0xff;
    writeFileSync(archive, broken);
    try {
      await cancelTooLate('#btn-restore-test', 'verify_backup_parallel');
      const log = await app.log();
      // the message, then one line per failed archive
      const failed = log.match(/\] (❌ .+)\n\[[^\]]+\]   - documents-[0-9a-f]{64}\.aarset: .+\n/);
      assert.ok(failed, log);
      assert.equal(await status(), failed[1]);
      assert.doesNotMatch(log, /❌ ❌/);
      assert.doesNotMatch(log, /Verifizierung abgebrochen/);
      await app.screenshot('road-4-verify-failed-de');
    } finally {
      writeFileSync(archive, original);
    }
  });

  // An interrupted backup as a run leaves it: a data folder with its journal and no metadata.json.
  function leaveInterruptedBackup(timestamp) {
    const folder = app.inNamespace(`${target}/tessary/data/${timestamp}`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, '.resume-state.jsonl'), '');
    return folder;
  }

  test('an interrupted backup is discarded or resumed', async (t) => {
    if (!needs(t, 'create_backup')) return;
    const discarded = leaveInterruptedBackup('20200101-000000');
    await app.answerDialog(false); // start a new one
    await app.answerDialog(true); // and discard the old
    await app.operation('#btn-backup');
    await app.waitForLog(/🗑 Verworfen: 20200101-000000/);
    assert.equal(existsSync(discarded), false);

    leaveInterruptedBackup('20200102-000000');
    await app.answerDialog(true); // resume
    await app.operation('#btn-backup');
    await app.waitForLog(/♻️ Setze Backup 20200102-000000 fort \(0 Items bereits erledigt\)/);
    assert.equal(await status(), 'Backup abgeschlossen!');
    const values = await app.page.locator('#backup-select option').evaluateAll((o) => o.map((e) => e.value));
    assert.ok(values.includes('20200102-000000'), values.join(','));
  });

  test('a backup is deleted after confirmation', async (t) => {
    if (!needs(t, 'create_backup')) return;
    await app.page.click('#btn-language');
    const before = await app.page.locator('#backup-select option').count();
    await app.page.selectOption('#backup-select', { index: 1 });
    await app.answerDialog(true);
    await app.page.click('#btn-delete-backup');
    await app.waitForLog(/✅ Backup deleted: /);
    await app.page.waitForFunction((n) => document.getElementById('backup-select').options.length === n - 1, before);
    await app.screenshot('road-9-deleted-en');
    assert.deepEqual(app.pageErrors, []);
    assert.equal(await app.page.evaluate(() => window.__hit), undefined);
  });

  test('the dialogs in English', async (t) => {
    if (!needs(t, 'create_backup')) return;
    await app.page.selectOption('#backup-select', { index: 1 });
    await app.page.click('#btn-restore');
    await app.page.waitForFunction(() => document.getElementById('restore-modal').style.display === 'flex');
    assert.equal(await app.page.locator('#restore-start').textContent(), '🔄 Restore');
    await app.screenshot('road-6-restore-dialog-en');
    await app.page.click('#restore-cancel');
    await app.page.click('#btn-test-restore');
    await app.page.waitForFunction(() => document.getElementById('test-restore-item').options.length > 1);
    assert.equal(await app.page.locator('#test-restore-item option').first().textContent(), '– Select an item –');
    await app.screenshot('road-7-test-restore-en');
    await app.page.click('#test-restore-cancel');
    await app.page.click('#btn-settings');
    await app.page.waitForFunction(() => document.getElementById('settings-dialog').open);
    await app.screenshot('road-0-settings-en');
    await app.page.click('#settings-cancel');
  });
  test('the main states in English', async (t) => {
    if (!needs(t, 'create_backup', 'restore_items', 'quick_restore_essentials')) return;
    await app.page.click('#clear-log');
    await app.operation('#btn-backup', { onStarted: () => app.screenshot('road-2-running-en') });
    assert.equal(await status(), 'Backup complete!');
    await app.page.selectOption('#backup-select', { index: 1 });
    assert.match(await selectedText(), /\[not yet verified\]$/);
    await app.screenshot('road-3-listed-en');

    await restoreDocuments(false, 'en');
    // the files are as backed up, so nothing is replaced
    assert.match(await app.log(), /\] ✅ No changes – existing items skipped:\n.*\]    Restored: 0\n/);
    await app.screenshot('road-6-restored-en');

    rmSync(join(app.home, 'Documents/notes/a.md'));
    await app.page.click('#btn-restore');
    await app.page.waitForFunction(() => document.getElementById('restore-modal').style.display === 'flex');
    await app.operation('#restore-quick');
    assert.match(await app.log(), /\] ✅ Restore complete\n.*\]    Installed: [1-9]\d*\n/);
    await app.screenshot('road-8-quick-restore-en');

    await app.page.click('#show-license-data');
    await app.page.waitForFunction(() => document.getElementById('license-dialog').open);
    assert.equal(await app.page.locator('#license-cancel').textContent(), 'Cancel');
    await app.screenshot('road-5-licences-en');
    await app.page.click('#license-cancel');
    assert.deepEqual(app.pageErrors, []);
  });
});
