// Runs the real page in headless chromium against the loopback bridge and the real backend. The bridge
// runs in a private mount namespace with a tmpfs on /Volumes and sparse 32 GiB ext4 loop images below it, and
// with HOME set to a fresh folder, so profiles, sources and targets belong to the test alone.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const repo = resolve(new URL('../..', import.meta.url).pathname);
export const buildDir = resolve(repo, process.env.TESSARY_BUILD ?? 'build');
const bridgeProgram = join(buildDir, 'tests/bridge/tessary-bridge');
export const artifactsDir = join(buildDir, 'browser-artifacts');

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

const quote = (text) => `'${String(text).replace(/'/g, `'\\''`)}'`;

// /Volumes exists on the host only while a test uses it, as in tests/support/mount_namespace.cpp: the
// bridge holds a shared lock on "/" for its life (fd 9), the run that makes the folder marks it, and a
// keeper, woken when its pipe closes (at close(), or when this process ends however it ends), removes the
// marked folder when nobody holds the lock any more.
const MARKER = '/Volumes/.tessary-test-fixture';
const HOST_SCRIPT = [
  'set -e',
  'exec 9</',
  'flock -s 9',
  `if mkdir /Volumes 2>/dev/null; then : > ${MARKER}; fi`,
  'exec unshare -m --propagation private sh -c "$1"',
].join('\n');
const KEEPER_SCRIPT = [
  'cat > /dev/null',
  'exec 9</',
  'flock -xn 9 || exit 0',
  `rm ${MARKER} 2>/dev/null && rmdir /Volumes`,
  'exit 0',
].join('\n');

// The shell script that prepares the namespace and then becomes the bridge.
function namespaceScript(work, home, volumes, bridgeArgs) {
  const lines = [
    'set -e',
    'mount -t tmpfs -o mode=0755,size=1m tessary-volumes /Volumes',
  ];
  for (const name of volumes) {
    const image = join(work, `${name}.img`);
    lines.push(
      `truncate -s 32G ${quote(image)}`,
      `mkfs.ext4 -q -F -L ${quote(name)} ${quote(image)}`,
      `mkdir -p ${quote(`/Volumes/${name}`)}`,
      `mount -o loop ${quote(image)} ${quote(`/Volumes/${name}`)}`,
    );
  }
  const args = ['--dist', join(repo, 'dist'), '--app-version', '1.3.2', ...bridgeArgs].map(quote).join(' ');
  lines.push(`export HOME=${quote(home)}`, `exec ${quote(bridgeProgram)} ${args}`);
  return lines.join('\n');
}

export class App {
  // `update`: { feed, key } for the updater, which installs into `app.updateExecutable`.
  static async start({ volumes = ['Backup'], home = {}, colorScheme = 'light', update = null } = {}) {
    const app = new App();
    app.work = mkdtempSync(join(tmpdir(), 'tessary-browser-'));
    app.home = join(app.work, 'home');
    mkdirSync(app.home);
    for (const [path, contents] of Object.entries(home)) {
      const full = join(app.home, path);
      mkdirSync(resolve(full, '..'), { recursive: true });
      if (contents === null) mkdirSync(full, { recursive: true });
      else writeFileSync(full, contents);
    }
    app.updateExecutable = join(app.work, 'Tessary');
    const bridgeArgs = update
      ? ['--update-feed', update.feed, '--update-key', update.key, '--update-executable', app.updateExecutable]
      : [];
    app.keeper = spawn('sh', ['-c', KEEPER_SCRIPT], { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
    app.keeper.unref();
    app.child = spawn('sh', ['-c', HOST_SCRIPT, 'sh', namespaceScript(app.work, app.home, volumes, bridgeArgs)], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    app.stderr = '';
    app.child.stderr.on('data', (chunk) => { app.stderr += chunk; });
    app.url = await new Promise((resolveUrl, reject) => {
      const lines = createInterface({ input: app.child.stdout });
      lines.once('line', (line) => resolveUrl(line.trim()));
      app.child.once('exit', (code) => reject(new Error(`bridge ended (${code}): ${app.stderr}`)));
    });
    const address = new URL(app.url);
    app.origin = address.origin;
    app.token = address.searchParams.get('token');
    app.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
    app.context = await app.browser.newContext({ viewport: { width: 1020, height: 900 }, colorScheme });
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
    app.page = await app.context.newPage();
    app.pageErrors = [];
    app.page.on('pageerror', (error) => app.pageErrors.push(error.message));
    return app;
  }

  // Loads the page and waits until its start-up has reached the tool checks.
  async open({ ready = true } = {}) {
    await this.page.goto(this.url);
    // the App Store check writes the last start line
    if (ready) await this.waitForLog(/Mac App Store CLI \(mas\)/);
    else await this.waitForLog(/Tessary (gestartet|started)\./);
  }

  async request(method, path, body) {
    const response = await fetch(`${this.origin}${path}`, {
      method,
      headers: { 'X-Tessary-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${method} ${path}: HTTP ${response.status}`);
    return response.json();
  }

  // The answer of the next open, save or ask dialog.
  answerDialog(value) {
    return this.request('POST', '/__test__/dialog', value);
  }

  records() {
    return this.request('GET', '/__test__/records');
  }

  // Holds the next answer of a command, the thread emitting the next event, or the next question box:
  // hold({ answer: 'create_backup' }), hold({ event: 'backup-progress' }), hold({ dialog: 'ask' }).
  hold(what) {
    return this.request('POST', '/__test__/hold', what);
  }

  release(what) {
    return this.request('POST', '/__test__/release', what);
  }

  // Resolves once the hold has caught what it waits for; fails after a minute.
  async held(what) {
    for (let tries = 0; tries < 4; tries += 1) {
      if (await this.request('POST', '/__test__/held', what)) return;
    }
    throw new Error(`nothing held for ${JSON.stringify(what)}`);
  }

  // Calls a backend command the way the page does, for set-up and checks.
  invoke(command, args = {}) {
    return this.page.evaluate(([c, a]) => window.__TESSARY__.invoke(c, a), [command, args]);
  }

  // True when the backend has an implementation behind the command's name.
  async wired(command, args = {}) {
    try {
      await this.invoke(command, args);
      return true;
    } catch (error) {
      return !String(error.message ?? error).includes(`Command ${command} is not available`);
    }
  }

  // A path inside the bridge's mount namespace (the loop volumes), as this process can reach it.
  inNamespace(path) {
    return `/proc/${this.child.pid}/root${path}`;
  }

  log() {
    return this.page.locator('#log-output').textContent();
  }

  async waitForLog(pattern, timeout = 30000) {
    await this.page.waitForFunction(
      ([source, flags]) => new RegExp(source, flags).test(document.getElementById('log-output').textContent),
      [pattern.source, pattern.flags],
      { timeout, polling: 50 },
    );
  }

  // Clicks a button that starts an operation; resolves once the page has entered its busy state
  // (`started`) and left it again (`done`), as the cancel button shows. The buttons in `whileBusy` are
  // clicked the moment the page turns busy, as the menu would.
  async operation(selector, { onStarted, whileBusy = [] } = {}) {
    await this.page.evaluate((clicks) => {
      const button = document.getElementById('btn-cancel');
      let observer;
      window.__operation = {};
      window.__operation.started = new Promise((started) => {
        window.__operation.done = new Promise((done) => {
          let running = false;
          observer = new MutationObserver(() => {
            const shown = button.style.display !== 'none';
            if (shown && !running) {
              running = true;
              for (const id of clicks) document.querySelector(id).click();
              started();
            }
            if (!shown && running) { observer.disconnect(); done(); }
          });
          observer.observe(button, { attributes: true, attributeFilter: ['style'] });
        });
      });
    }, whileBusy);
    await this.page.click(selector);
    await this.page.evaluate(() => window.__operation.started);
    if (onStarted) await onStarted();
    await this.page.evaluate(() => window.__operation.done);
  }

  // The whole page; with a dialog or overlay shown, the window as the user sees it, since a fixed
  // backdrop covers only the viewport.
  async screenshot(name) {
    mkdirSync(artifactsDir, { recursive: true });
    const covered = await this.page.evaluate(() => Boolean(document.querySelector('dialog[open]')) ||
      [...document.querySelectorAll('.overlay')].some((o) => getComputedStyle(o).display !== 'none'));
    await this.page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: !covered });
  }

  async close() {
    await this.browser?.close().catch(() => {});
    if (this.child && this.child.exitCode === null) {
      await this.request('POST', '/__test__/quit').catch(() => {});
      await new Promise((done) => {
        if (this.child.exitCode !== null) return done();
        this.child.once('exit', done);
      });
    }
    if (this.keeper && this.keeper.exitCode === null) {
      const ended = new Promise((done) => this.keeper.once('exit', done));
      this.keeper.ref();
      this.keeper.stdin.end();
      await ended;
    }
    rmSync(this.work, { recursive: true, force: true });
  }
}
