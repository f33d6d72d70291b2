// Translation of backend and page lines between German and English.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LINE_PAIRS, translateLine } from '../../dist/assets/index-YyQVqseX.js';

// Each pair with its placeholders filled in, translated both ways.
test('every pair translates into the other language and back', () => {
  const sample = (n) => `V${n}x`;
  for (const [de, en] of LINE_PAIRS) {
    const fill = (pattern) => pattern.replace(/\{(\d+)\}/g, (_, n) => sample(n));
    assert.equal(translateLine(fill(de), 'en'), fill(en), de);
    assert.equal(translateLine(fill(en), 'de'), fill(de), en);
  }
});

test('lines of the page and the backend', () => {
  const cases = [
    ['Archiviere Documents...', 'en', 'Archiving Documents...'],
    ['Archiviere Documents ...', 'en', 'Archiving Documents ...'],
    ['Scanne Downloads (2/5)', 'en', 'Scanning Downloads (2/5)'],
    ['Scanning Downloads (2/5)', 'de', 'Scanne Downloads (2/5)'],
    ['Verifiziere 3/10: ~/Documents/a.txt', 'en', 'Verifying 3/10: ~/Documents/a.txt'],
    ['Alle 12 Dateien erfolgreich verifiziert!', 'en', 'All 12 files verified successfully!'],
    ['3 von 12 Dateien fehlerhaft', 'en', '3 of 12 files failed'],
    // the page's own count line, logged before a switch of language
    ['1 eingehängte Backup-Ziele gefunden (Time Machine ausgeschlossen).', 'en', '1 mounted backup targets found (Time Machine excluded).'],
    ['✅ All 12 files verified successfully (parallel)!', 'de', '✅ Alle 12 Dateien erfolgreich verifiziert (parallel)!'],
    // the longer pattern wins over "{0} MiB geschrieben ..." and the shorter throttle line
    ['🌡️ Durchsatzbegrenzung aktiv: 80 MB/s · Laufwerks-Cache wird nicht erzwungen geleert', 'en',
      '🌡️ Throughput limit active: 80 MB/s · drive cache flush is not forced'],
    ['🌡️ Durchsatzbegrenzung aktiv: 80 MB/s', 'en', '🌡️ Throughput limit active: 80 MB/s'],
    // placeholders span line breaks and may be empty
    ['❌ Test-Restore Fehler: eins\nzwei', 'en', '❌ Test restore error: eins\nzwei'],
    ['Archiviere ...', 'en', 'Archiving ...'],
    ['✅ Test-Restore OK: 4 Dateien, 1.5 KB', 'en', '✅ Test restore OK: 4 files, 1.5 KB'],
    // pattern characters are literal: "." and "(" do not match anything else
    ['Archiviere DocumentsXYZ', 'en', 'Archiviere DocumentsXYZ'],
    ['Scanne Downloads [2/5]', 'en', 'Scanne Downloads [2/5]'],
    ['Backup wird vorbereitetX', 'en', 'Backup wird vorbereitetX'],
    ['Backup wird vorbereitet...', 'en', 'Preparing backup...'],
    // unknown lines and backend errors stay as they are
    ['/Users/anna/Documents', 'en', '/Users/anna/Documents'],
    ['Aktives Backup-Profil wurde geändert', 'en', 'Aktives Backup-Profil wurde geändert'],
    ['', 'en', ''],
    // any target other than "en" means German
    ['Preparing backup', 'fr', 'Backup wird vorbereitet'],
  ];
  for (const [text, target, expected] of cases) assert.equal(translateLine(text, target), expected, text);
});

test('heartbeat lines keep the elapsed time and translate step, detail and waiting note', () => {
  const cases = [
    ['Archiv-Prüfsumme berechnen · 1:05 min · 12 MiB gelesen',
      'Calculating archive checksum · 1:05 min · 12 MiB read'],
    ['Archiv-Prüfsumme berechnen · 1:05 min · 12.5 MiB gelesen · warte auf Abschluss dieses Arbeitsschritts',
      'Calculating archive checksum · 1:05 min · 12.5 MiB read · waiting for this step to finish'],
    ['Archiv-Prüfsumme berechnen · 12:00 min · warte auf Abschluss dieses Arbeitsschritts',
      'Calculating archive checksum · 12:00 min · waiting for this step to finish'],
    ['Backup wird vorbereitet · 0:03 min', 'Preparing backup · 0:03 min'],
    ['Quelldateien lesen und prüfen: ~/Music · 2:10 min · 1200 Einträge · 350.2 MiB gelesen · 88.1 MiB/s · a/b · c.mp3',
      'Reading and checking source files: ~/Music · 2:10 min · 1200 entries · 350.2 MiB read · 88.1 MiB/s · a/b · c.mp3'],
    ['Zugriff auf alle Quelldateien prüfen · 0:40 min · 5000 Pfade geprüft · ~/Documents',
      'Checking access to all source files · 0:40 min · 5000 paths checked · ~/Documents'],
    ['Zugriff auf alle Quelldateien prüfen · 0:41 min · 5100 Pfade auf Zugriff geprüft',
      'Checking access to all source files · 0:41 min · 5100 paths checked for access'],
    // an unknown step stays, its known detail is still translated
    ['Etwas Neues · 0:01 min · 3 MiB gelesen', 'Etwas Neues · 0:01 min · 3 MiB read'],
    // the detail is itself a known line
    ['Backup wird vorbereitet · 0:09 min · Initialisiere Backup...', 'Preparing backup · 0:09 min · Initializing backup...'],
  ];
  for (const [de, en] of cases) {
    assert.equal(translateLine(de, 'en'), en, de);
    assert.equal(translateLine(en, 'de'), de, en);
  }
});
