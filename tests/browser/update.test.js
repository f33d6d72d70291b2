// The self-update through the real updater: a release feed on 127.0.0.1 signed with a key made here, the
// key as the bridge's update setting, and a scratch file the update is installed into.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { App, artifactsDir } from './harness.js';

// An Ed25519 key in the two-line key-file form, and signatures of the pre-hashed kind.
function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const id = Buffer.from('TESTKEY1');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  const keyFile = `untrusted comment: test key\n${b64(Buffer.concat([Buffer.from('Ed'), id, raw]))}\n`;
  return {
    setting: b64(keyFile),
    sign(data) {
      const sig = sign(null, createHash('blake2b512').update(data).digest(), privateKey);
      const trusted = 'timestamp:1 file:tessary';
      const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      return b64(`untrusted comment: signature\n${b64(Buffer.concat([Buffer.from('ED'), id, sig]))}\n` +
        `trusted comment: ${trusted}\n${b64(global)}\n`);
    },
  };
}

// Serves /latest.json and /package; a request can be held until the test lets it go.
function startFeed() {
  const feed = { requests: [], holds: new Map(), release: null };
  const server = createServer((req, res) => {
    feed.requests.push(req.url);
    const answer = () => {
      if (req.url === '/latest.json') {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify(feed.release.feed));
      } else if (req.url === '/package') {
        res.setHeader('Content-Length', Buffer.byteLength(feed.release.package));
        res.end(feed.release.package);
      } else {
        res.statusCode = 404;
        res.end();
      }
    };
    const hold = feed.holds.get(req.url);
    if (hold) {
      feed.holds.delete(req.url);
      hold.arrived(answer);
    } else {
      answer();
    }
  });
  feed.publish = (version, pkg, signature) => {
    const platform = { url: `${feed.url}/package`, signature };
    feed.release = {
      package: pkg,
      feed: { version, notes: 'Neu', pub_date: '2026-12-01T00:00:00Z', platforms: { 'linux-x86_64': platform, 'linux-aarch64': platform } },
    };
  };
  // Resolves with the function that answers the held request, once it has come.
  feed.holdNext = (path) => new Promise((arrived) => feed.holds.set(path, { arrived }));
  feed.packageRequests = () => feed.requests.filter((r) => r === '/package').length;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    feed.url = `http://127.0.0.1:${server.address().port}`;
    feed.close = () => new Promise((done) => server.close(done));
    resolve(feed);
  }));
}

const TEXTS = {
  de: {
    title: 'Software-Aktualisierung',
    current: { message: 'Tessary 1.3.2 ist aktuell.', okLabel: 'Schließen' },
    offer: { message: 'Version 1.4.0 ist verfügbar. Installiert ist 1.3.2.\n\nJetzt laden und installieren?', okLabel: 'Laden und installieren', cancelLabel: 'Später' },
    busy: 'Updates können erst installiert werden, wenn kein Backup, keine Prüfung und keine Wiederherstellung läuft.',
  },
  en: {
    title: 'Software Update',
    current: { message: 'Tessary 1.3.2 is up to date.', okLabel: 'Close' },
    offer: { message: 'Version 1.4.0 is available. You have 1.3.2.\n\nDownload and install now?', okLabel: 'Download and install', cancelLabel: 'Later' },
    busy: 'Updates can only be installed when no backup, check or restore is running.',
  },
};

describe('the update check against a loopback feed', () => {
  let app;
  let feed;
  const key = makeKey();
  const OLD = 'old build\n';
  const NEW = '#!/bin/sh\necho 1.4.0\n';

  // Counts the page's update checks and its plugin calls still open; a check has ended when nothing is
  // open and its last call put the window title back.
  const traceUpdates = () => app.page.addInitScript(() => {
    let bridge;
    const trace = { checks: 0, open: 0, last: '' };
    window.__updates = trace;
    Object.defineProperty(window, '__TESSARY__', {
      configurable: true,
      get: () => bridge,
      set(value) {
        const plugin = value.plugin.bind(value);
        value.plugin = (name, operation, args) => {
          // the window-state save after a resize (a full-page screenshot) is not part of a check
          if (name === 'window' && ['innerSize', 'outerPosition', 'scaleFactor'].includes(operation)) return plugin(name, operation, args);
          if (name === 'updater' && operation === 'check') trace.checks += 1;
          trace.open += 1;
          const settle = () => { trace.open -= 1; trace.last = `${name}.${operation}`; };
          return plugin(name, operation, args).then((v) => { settle(); return v; }, (e) => { settle(); throw e; });
        };
        bridge = value;
      },
    });
  });
  const checksEnded = (n) => app.page.waitForFunction(
    (count) => window.__updates.checks >= count && window.__updates.open === 0 && window.__updates.last === 'window.setTitle',
    n, { timeout: 30000, polling: 20 },
  );
  const checks = () => app.page.evaluate(() => window.__updates.checks);
  // Clicks the button and waits until that check has ended.
  const checkNow = async () => {
    const n = await checks();
    await app.page.click('#btn-update');
    await checksEnded(n + 1);
  };
  const lastAsk = async () => (await app.records()).asks.at(-1);
  const asks = async () => (await app.records()).asks.length;
  const busyLines = async (language) => (await app.log()).split('\n').filter((l) => l.endsWith(`] ${TEXTS[language].busy}`)).length;

  // The native question box, drawn from what the page asked, as an artefact beside the window's.
  async function screenshotAsk(name, ask) {
    const page = await app.context.newPage();
    await page.setContent('<div id="box" style="font: 14px sans-serif; width: 420px; margin: 20px; padding: 16px; border: 1px solid #999; border-radius: 8px; box-shadow: 0 2px 8px #0003"><b id="t"></b><p id="m" style="white-space: pre-wrap"></p><div id="b" style="text-align: right"></div></div>');
    await page.evaluate((a) => {
      document.getElementById('t').textContent = a.title;
      document.getElementById('m').textContent = a.message;
      for (const label of [a.cancelLabel, a.okLabel].filter(Boolean)) {
        const b = document.createElement('button');
        b.textContent = label;
        b.style.marginLeft = '8px';
        document.getElementById('b').append(b);
      }
    }, ask);
    mkdirSync(artifactsDir, { recursive: true });
    await page.locator('#box').screenshot({ path: join(artifactsDir, `${name}.png`) });
    await page.close();
  }

  // Starts a backup that stays in its first progress step (its operation guard held) while `during` runs.
  async function whileBackupRuns(during) {
    await app.hold({ event: 'backup-progress' });
    await app.operation('#btn-backup', {
      onStarted: async () => {
        await app.held({ event: 'backup-progress' });
        try {
          await during();
        } finally {
          await app.release({ event: 'backup-progress' });
        }
      },
    });
  }

  before(async () => {
    feed = await startFeed();
    feed.publish('1.3.2', NEW, key.sign(NEW));
    app = await App.start({ volumes: ['Backup'], home: { 'Documents/a.txt': 'a\n' }, update: { feed: `${feed.url}/latest.json`, key: key.setting } });
    writeFileSync(app.updateExecutable, OLD, { mode: 0o755 });
    await traceUpdates();
    await app.open();
    const config = await app.invoke('load_config');
    await app.invoke('save_config', { config: { ...config, target_volume: '/Volumes/Backup', directories: ['~/Documents'], backup_homebrew: false, backup_mas: false } });
    await app.open();
  });
  after(async () => {
    await app?.close();
    await feed?.close();
  });

  test('the silent check after start-up shows nothing when nothing is newer', async () => {
    await checksEnded(1);
    assert.deepEqual((await app.records()).asks, []);
    assert.deepEqual(feed.requests.filter((r) => r === '/latest.json').length >= 1, true);
  });

  for (const language of ['de', 'en']) {
    test(`nothing newer, then newer but declined (${language})`, async () => {
      const texts = TEXTS[language];
      if (language === 'en') {
        await app.page.click('#btn-language');
        // lines logged in German before the switch are shown in English
        assert.match(await app.log(), /\] 1 mounted backup targets found \(Time Machine excluded\)\.\n/);
      }
      feed.publish('1.3.2', NEW, key.sign(NEW));
      await checkNow();
      assert.deepEqual(await lastAsk(), { title: texts.title, message: texts.current.message, kind: 'info', okLabel: texts.current.okLabel });
      await screenshotAsk(`update-1-current-question-${language}`, await lastAsk());

      feed.publish('1.4.0', NEW, key.sign(NEW));
      await app.answerDialog(false);
      await checkNow();
      assert.deepEqual(await lastAsk(), { title: texts.title, kind: 'info', ...texts.offer });
      await screenshotAsk(`update-2-offer-question-${language}`, await lastAsk());
      await app.screenshot(`update-2-declined-${language}`);
      assert.equal(feed.packageRequests(), 0);
      assert.equal(readFileSync(app.updateExecutable, 'utf8'), OLD);
      assert.equal((await app.records()).titles.at(-1), 'Tessary');
      if (language === 'en') await app.page.click('#btn-language');
    });
  }

  for (const language of ['de', 'en']) {
    test(`an update found while a backup runs is not offered (${language})`, async () => {
      if (language === 'en') await app.page.click('#btn-language');
      feed.publish('1.4.0', NEW, key.sign(NEW));
      const before = { asks: await asks(), busy: await busyLines(language), n: await checks() };
      const feedRequest = feed.holdNext('/latest.json');
      await app.page.click('#btn-update');
      const answerFeed = await feedRequest;
      await whileBackupRuns(async () => {
        answerFeed();
        await checksEnded(before.n + 1);
        assert.equal(await busyLines(language), before.busy + 1);
        // the backend refuses a restart under the running backup as well
        await assert.rejects(app.invoke('restart_app'), /Another operation is still running/);
        // the backend's first progress message, in the window's language
        const preparing = { de: 'Backup wird vorbereitet...', en: 'Preparing backup...' }[language];
        await app.page.waitForFunction((text) => document.getElementById('progress-message').textContent === text, preparing);
        await app.screenshot(`update-3-busy-${language}`);
      });
      assert.equal(await asks(), before.asks);
      assert.equal(feed.packageRequests(), 0);
      if (language === 'en') await app.page.click('#btn-language');
    });
  }

  test('agreeing while a backup has started installs nothing', async () => {
    const before = { busy: await busyLines('de'), n: await checks() };
    await app.hold({ dialog: 'ask' });
    await app.answerDialog(true);
    await app.page.click('#btn-update');
    await app.held({ dialog: 'ask' });
    await whileBackupRuns(async () => {
      await app.release({ dialog: 'ask' });
      await checksEnded(before.n + 1);
      assert.equal(await busyLines('de'), before.busy + 1);
    });
    assert.equal((await lastAsk()).message, TEXTS.de.offer.message);
    assert.equal(feed.packageRequests(), 0);
    assert.equal(readFileSync(app.updateExecutable, 'utf8'), OLD);
  });

  test('a download that ends under a running backup is not installed', async () => {
    const n = await checks();
    const packageRequest = feed.holdNext('/package');
    await app.answerDialog(true);
    await app.page.click('#btn-update');
    const answerPackage = await packageRequest;
    await whileBackupRuns(async () => {
      answerPackage();
      await checksEnded(n + 1);
    });
    assert.deepEqual(await lastAsk(), {
      title: TEXTS.de.title, kind: 'warning', okLabel: 'Schließen',
      message: 'Update-Prüfung fehlgeschlagen.\n\nAnother operation is still running',
    });
    assert.equal(readFileSync(app.updateExecutable, 'utf8'), OLD);
    assert.ok((await app.records()).titles.includes('Tessary – Update wird vorbereitet …'));
  });

  test('a package whose signature does not match is not installed', async () => {
    const n = await checks();
    feed.publish('1.4.0', 'something else\n', key.sign(NEW));
    await app.answerDialog(true);
    await app.page.click('#btn-update');
    await checksEnded(n + 1);
    assert.equal((await lastAsk()).message, "Update-Prüfung fehlgeschlagen.\n\nThe update's signature does not match");
    assert.equal(readFileSync(app.updateExecutable, 'utf8'), OLD);
  });

  test('an installed update does not restart while a backup runs', async () => {
    feed.publish('1.4.0', NEW, key.sign(NEW));
    const before = { busy: await busyLines('de'), n: await checks() };
    const packageRequest = feed.holdNext('/package');
    await app.answerDialog(true);
    await app.page.click('#btn-update');
    const answerPackage = await packageRequest;
    // the next question is the one after the installation
    await app.hold({ dialog: 'ask' });
    answerPackage();
    await app.held({ dialog: 'ask' });
    assert.equal(readFileSync(app.updateExecutable, 'utf8'), NEW);
    assert.equal(statSync(app.updateExecutable).mode & 0o777, 0o755);
    const titles = (await app.records()).titles;
    for (const title of ['Tessary – Update wird vorbereitet …', 'Tessary – Update wird geladen … 100 %', 'Tessary – Update wird installiert …']) {
      assert.ok(titles.includes(title), `${title} missing from ${titles.join(' | ')}`);
    }
    await whileBackupRuns(async () => {
      await app.answerDialog(true);
      await app.release({ dialog: 'ask' });
      await checksEnded(before.n + 1);
      assert.equal(await busyLines('de'), before.busy + 1);
      assert.deepEqual(await lastAsk(), {
        title: TEXTS.de.title, kind: 'info', okLabel: 'Neu starten',
        message: 'Version 1.4.0 wurde installiert. Tessary startet jetzt neu.',
      });
      await screenshotAsk('update-4-installed-question-de', await lastAsk());
    });
    // still the same bridge: nothing restarted it
    assert.equal(app.child.exitCode, null);
    assert.equal((await app.records()).titles.at(-1), 'Tessary');
    assert.deepEqual(app.pageErrors, []);
  });
});
