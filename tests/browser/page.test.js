// The main page against the real backend: start-up, language and theme, log, markup in backend texts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { App } from './harness.js';

describe('main page', () => {
  let app;
  before(async () => {
    app = await App.start();
    await app.open();
  });
  after(() => app?.close());

  test('start-up loads the profile, fills the picker and writes the start lines', async () => {
    const log = await app.log();
    for (const line of ['Tessary gestartet.', 'Konfiguration geladen.']) assert.match(log, new RegExp(`\\] ${line.replace('.', '\\.')}\\n`));
    assert.equal(await app.page.locator('[data-app-version]').first().textContent(), 'v1.3.2');
    assert.deepEqual(await app.page.locator('#profile-select option').allTextContents(), ['Standard']);
    assert.equal(await app.page.locator('#profile-delete').isDisabled(), true);
    assert.equal(await app.page.locator('#status').textContent(), 'Bereit');
    // without a stored folder list the built-in default folders are shown
    assert.equal(await app.page.locator('#directories-list .dir-path').first().textContent(), '~/Documents');
    if (await app.wired('check_homebrew')) {
      assert.match(log, /Homebrew (gefunden|nicht installiert)\./);
      assert.match(log, /Mac App Store CLI \(mas\) (gefunden|nicht installiert)\./);
    }
    assert.deepEqual(app.pageErrors, []);
    await app.screenshot('main-de-light');
  });

  test('the language switch rewrites the page and the log and is kept in the profile', async () => {
    await app.page.click('#btn-language');
    await app.waitForLog(/Language: English/);
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await app.page.locator('#btn-backup').textContent(), '📤 Create Backup');
    assert.equal(await app.page.locator('#status').textContent(), 'Ready');
    assert.equal(await app.page.locator('#btn-language').textContent(), '🇬🇧');
    const log = await app.log();
    assert.match(log, /\] Tessary started\.\n/);
    assert.match(log, /\] Configuration loaded\.\n/);
    assert.match(log, /\[\d{1,2}:\d{2}:\d{2} (AM|PM)\]/);
    assert.equal((await app.invoke('load_config')).language, 'en');

    await app.open();
    assert.equal(await app.page.locator('#btn-backup').textContent(), '📤 Create Backup');
    await app.screenshot('main-en-light');

    await app.page.click('#btn-language');
    await app.waitForLog(/Sprache: Deutsch/);
    assert.equal(await app.page.locator('#status').textContent(), 'Bereit');
    assert.equal((await app.invoke('load_config')).language, 'de');
  });

  test('the theme button cycles auto, light, dark and stores the theme', async () => {
    const root = () => app.page.evaluate(() => document.documentElement.className);
    const background = () => app.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await root(), '');
    assert.equal(await app.page.locator('#btn-theme').textContent(), '🌓');
    assert.equal(await background(), 'rgb(245, 245, 247)');
    const steps = [['light', '☀️', 'light-theme', 'rgb(245, 245, 247)'], ['dark', '🌙', 'dark-theme', 'rgb(29, 29, 31)'], ['auto', '🌓', '', 'rgb(245, 245, 247)']];
    for (const [theme, icon, className, color] of steps) {
      await app.page.click('#btn-theme');
      assert.equal(await app.page.locator('#btn-theme').textContent(), icon);
      assert.equal(await root(), className);
      assert.equal(await background(), color);
      await app.page.waitForFunction(async (t) => (await window.__TESSARY__.invoke('load_config')).theme === t, theme);
      if (theme === 'dark') await app.screenshot('main-de-dark');
    }
    // "auto" follows the system appearance at once
    await app.page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await background(), 'rgb(29, 29, 31)');
    await app.page.emulateMedia({ colorScheme: 'light' });
  });

  test('the log keeps its newest lines up to the cap, and clearing leaves one line', async () => {
    await app.page.evaluate(() => {
      for (let i = 0; i < 5100; i += 1) document.getElementById('show-files').click();
    });
    const lines = await app.page.evaluate(() => document.getElementById('log-output').textContent.split('\n').filter(Boolean));
    assert.equal(lines.length, 5000);
    assert.ok(lines.every((line) => line.endsWith('] Bitte ein Backup auswählen!')));
    await app.page.click('#btn-language');
    const english = await app.page.evaluate(() => document.getElementById('log-output').textContent.split('\n').filter(Boolean));
    assert.equal(english.length, 5000);
    assert.ok(english.at(-1).endsWith('] Language: English'));
    await app.page.click('#clear-log');
    assert.match(await app.log(), /^\[[^\]]+\] Log cleared\.\n$/);
    await app.page.click('#btn-language');
  });

  test('at 1020 x 720 nothing scrolls sideways; the log and the progress text wrap at spaces', async () => {
    await app.page.setViewportSize({ width: 1020, height: 720 });
    const seen = await app.page.evaluate(() => {
      const words = `[12:00:00] ${'Einträge wurden geprüft und übernommen '.repeat(8)}`;
      const path = `/Volumes/Backup/${'Verzeichnis'.repeat(40)}/Datei.txt`;
      // Where each word of the node's text lies: a word broken over two lines has two boxes.
      const broken = (node) => {
        const out = [];
        for (const match of node.textContent.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          if ([...range.getClientRects()].filter((r) => r.width > 0).length > 1) out.push(match[0]);
        }
        return out;
      };
      const lines = (node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      };
      const log = document.getElementById('log-output');
      const wordsNode = document.createTextNode(`${words}\n`);
      const pathNode = document.createTextNode(`${path}\n`);
      log.append(wordsNode, pathNode);
      const message = document.getElementById('progress-message');
      window.__shownMessage = message.textContent;
      message.textContent = words;
      const seen = {
        logBroken: broken(wordsNode), logLines: lines(wordsNode), pathLines: lines(pathNode),
        messageBroken: broken(message.firstChild), messageLines: lines(message.firstChild),
        logSideways: log.scrollWidth - log.clientWidth,
        pageSideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      };
      return seen;
    });
    await app.screenshot('main-1020x720-long-lines');
    await app.page.evaluate(() => {
      const log = document.getElementById('log-output');
      log.lastChild.remove();
      log.lastChild.remove();
      document.getElementById('progress-message').textContent = window.__shownMessage;
    });
    await app.page.setViewportSize({ width: 1020, height: 900 });
    assert.deepEqual(seen.logBroken, []);
    assert.deepEqual(seen.messageBroken, []);
    assert.ok(seen.logLines > 1 && seen.messageLines > 1, JSON.stringify(seen));
    assert.ok(seen.pathLines > 1, 'a path without spaces is broken where it must be');
    assert.ok(seen.logSideways <= 0 && seen.pageSideways <= 0, JSON.stringify(seen));
  });

  test('the log is copied and saved as shown; a cancelled save writes nothing', async () => {
    const shown = await app.log();
    await app.page.click('#copy-log');
    await app.waitForLog(/Protokoll in Zwischenablage kopiert\./);
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), shown);

    await app.answerDialog(null);
    await app.page.click('#save-log');
    // outside the home folder, picked in the save dialog
    const path = join(app.work, 'saved-log.txt');
    await app.answerDialog(path);
    await app.page.click('#save-log');
    await app.waitForLog(new RegExp(`Protokoll gespeichert: ${path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    assert.match(readFileSync(path, 'utf8'), /\] Protokoll in Zwischenablage kopiert\.\n$/);
    assert.deepEqual((await app.records()).written_files, [path]);
  });

  test('backend texts holding markup are shown as text and run nothing', async () => {
    const evil = '<img src=x onerror="window.__hit=1">';
    const config = await app.invoke('load_config');
    await app.invoke('save_config', { config: { ...config, directories: [`~/${evil}`] } });
    const created = await app.invoke('create_profile', { name: evil, copyCurrent: false });
    await app.open();
    assert.equal(await app.page.locator('#directories-list .dir-path').textContent(), `~/${evil}`);
    assert.ok((await app.page.locator('#profile-select option').allTextContents()).includes(evil));
    await app.page.selectOption('#profile-select', created.profile_id);
    await app.waitForLog(/Backup-Profil ausgewählt: <img/);
    assert.equal(await app.page.locator('img').count(), 0);
    assert.equal(await app.page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(app.pageErrors, []);
  });

  test('a resized window has its size and place saved in logical points', async () => {
    await app.page.setViewportSize({ width: 1000, height: 880 });
    // the host's window reports 1020 x 800 at (0, 0) with scale 1
    await app.page.waitForFunction(async () => {
      const saved = await window.__TESSARY__.invoke('get_window_state');
      return saved && saved.width === 1020 && saved.height === 800 && saved.x === 0 && saved.y === 0;
    }, null, { polling: 100, timeout: 10000 });
    await app.page.setViewportSize({ width: 1020, height: 900 });
  });

  test('the help dialog opens by button and by showHelp(), in the current language', async () => {
    await app.page.click('#btn-help');
    assert.equal(await app.page.locator('#help-dialog').evaluate((d) => d.open), true);
    assert.equal(await app.page.locator('#help-modal-title').textContent(), 'Hilfe – Anleitung');
    assert.match(await app.page.locator('#help-guide').textContent(), /Schnellstart für ein sicheres Backup/);
    assert.match(await app.page.locator('#help-license-text').textContent(), /^MIT License/);
    await app.screenshot('help-de-light');
    await app.page.click('#help-close');
    await app.page.click('#btn-language');
    await app.page.evaluate(() => window.showHelp());
    assert.match(await app.page.locator('#help-guide').textContent(), /Quick start for a safe backup/);
    assert.equal(await app.page.locator('#help-license-toggle').textContent(), 'Show the complete MIT License');
    await app.page.click('#help-close');
    await app.page.click('#btn-language');
  });
});

describe('help page', () => {
  let app;
  before(async () => {
    app = await App.start({ volumes: [] });
  });
  after(() => app?.close());

  test('renders under the policy with no script and no request beyond itself', async () => {
    const requests = [];
    const violations = [];
    app.page.on('request', (r) => requests.push(new URL(r.url()).pathname));
    app.page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
    await app.page.goto(app.url.replace('index.html', 'help.html'));
    assert.equal(await app.page.title(), 'Tessary - Hilfe');
    assert.equal(await app.page.locator('.section').count(), 13);
    assert.equal(await app.page.locator('h1').textContent(), '📖 Tessary - Hilfe');
    // the one script on the page is the bridge's own injection
    assert.deepEqual(await app.page.locator('script').evaluateAll((s) => s.map((e) => e.getAttribute('src'))), ['/__tessary__/bridge.js']);
    assert.deepEqual(requests.filter((p) => !p.startsWith('/__tessary__/')), ['/help.html']);
    assert.deepEqual(violations, []);
    await app.screenshot('help-page');
  });
});
