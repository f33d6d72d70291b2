// The text table: both languages complete, every key used by the page, every used key present.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { TEXTS, textFor, formatText, displayText } from '../../dist/assets/index-YyQVqseX.js';

const script = readFileSync(new URL('../../dist/assets/index-YyQVqseX.js', import.meta.url), 'utf8');
const html = readFileSync(new URL('../../dist/index.html', import.meta.url), 'utf8');

test('German and English hold the same keys in the same order, none empty', () => {
  const de = Object.keys(TEXTS.de);
  assert.deepEqual(Object.keys(TEXTS.en), de);
  assert.equal(de.length, 260);
  for (const lang of ['de', 'en']) {
    for (const [key, text] of Object.entries(TEXTS[lang])) {
      assert.equal(typeof text, 'string', `${lang}.${key}`);
      assert.notEqual(text.trim(), '', `${lang}.${key} is empty`);
    }
  }
});

test('every key is used by the script or the page markup', () => {
  const unused = Object.keys(TEXTS.de).filter((key) => {
    const quoted = new RegExp(`['"\`]${key}['"\`]`);
    return !quoted.test(script) && !html.includes(`"${key}"`);
  });
  assert.deepEqual(unused, []);
});

test('every key the page asks for exists', () => {
  const asked = new Set();
  for (const m of script.matchAll(/\bt\('(\w+)'\)|\btf\('(\w+)'/g)) asked.add(m[1] ?? m[2]);
  for (const m of html.matchAll(/data-i18n(?:-title|-placeholder)?="(\w+)"/g)) asked.add(m[1]);
  assert.ok(asked.size > 100);
  assert.deepEqual([...asked].filter((key) => !(key in TEXTS.de)), []);
});

test('lookup falls back to German, then to the key', () => {
  const table = { de: { a: 'A-de', b: 'B-de', c: '' }, en: { a: 'A-en', b: '' } };
  const cases = [
    ['en', 'a', 'A-en'],
    ['en', 'b', 'B-de'],
    ['en', 'missing', 'missing'],
    ['en', 'c', 'c'],
    ['de', 'a', 'A-de'],
    ['fr', 'a', 'A-de'],
  ];
  for (const [lang, key, expected] of cases) assert.equal(textFor(lang, key, table), expected, `${lang} ${key}`);
});

test('positional placeholders take their arguments', () => {
  assert.equal(formatText('de', 'resumeLog', '20240102-030405', 7), '♻️ Setze Backup 20240102-030405 fort (7 Items bereits erledigt)');
  assert.equal(
    formatText('en', 'updateAvailable', '1.4.0', '1.3.2'),
    'Version 1.4.0 is available. You have 1.3.2.\n\nDownload and install now?',
  );
  assert.equal(formatText('en', 'updateUpToDate'), 'Tessary {0} is up to date.');
});

test('stored texts are shown in the current language', () => {
  const cases = [
    ['Bereit', 'en', 'Ready'],
    ['Ready', 'de', 'Bereit'],
    ['Bereit', 'de', 'Bereit'],
    // the first key with that text wins: "Löschen" belongs to deleteProfile first
    ['Delete', 'de', 'Löschen'],
    ['Sprache: Deutsch', 'en', 'Language: English'],
    ['Language: English', 'de', 'Sprache: Deutsch'],
    // a composed line keeps the language it was written in
    ['Ordner hinzugefügt: ~/Documents', 'en', 'Ordner hinzugefügt: ~/Documents'],
    ['Scanne Music (1/3)', 'en', 'Scanning Music (1/3)'],
    ['/Volumes/Backup/<b>x</b>', 'en', '/Volumes/Backup/<b>x</b>'],
  ];
  for (const [stored, lang, expected] of cases) assert.equal(displayText(stored, lang), expected, stored);
});
