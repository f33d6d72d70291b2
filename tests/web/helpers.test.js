// Pure helpers of the page: sizes, timestamps, the throughput value, home-relative paths, restore rows,
// the update download meter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserGroupOf, displayTimestamp, formatBytes, formatFreeSpace, formatSizeShort, homeRelative,
  normalizeThrottle, restoreItemIcon, targetPathOf, updateMeter,
} from '../../dist/assets/index-YyQVqseX.js';

test('sizes in two and in one decimal', () => {
  const TiB = 1024 ** 4;
  const cases = [
    [0, '0 B', '0 B'],
    [1, '1 B', '1 B'],
    [1023, '1023 B', '1023 B'],
    [1536, '1.5 KB', '1.5 KB'],
    [2 * 1024 ** 2, '2 MB', '2 MB'],
    [1234567, '1.18 MB', '1.2 MB'],
    [1.999 * 1024 ** 3, '2 GB', '2 GB'],
    [TiB, '1 TB', '1 TB'],
    [3.25 * TiB, '3.25 TB', '3.3 TB'],
    [2048 * TiB, '2048 TB', '2048 TB'],
  ];
  for (const [bytes, two, one] of cases) {
    assert.equal(formatBytes(bytes), two, `${bytes} two decimals`);
    assert.equal(formatSizeShort(bytes), one, `${bytes} one decimal`);
  }
});

test('free space of a volume in GB, from 1000 GB on in TB', () => {
  const cases = [[0, '0.0 GB'], [12.345, '12.3 GB'], [999.9, '999.9 GB'], [1000, '1.0 TB'], [2345.6, '2.3 TB']];
  for (const [gb, text] of cases) assert.equal(formatFreeSpace(gb), text);
});

test('a backup timestamp is shown as day, month, year and minute; anything else unchanged', () => {
  const cases = [
    ['20261216-101500', '16.12.2026 10:15'],
    ['20260102-030405', '02.01.2026 03:04'],
    ['2026-12-16', '2026-12-16'],
    ['', ''],
  ];
  for (const [ts, shown] of cases) assert.equal(displayTimestamp(ts), shown);
});

test('the throughput value is a whole number from 1 to 5000, else the fallback', () => {
  const cases = [
    [120.6, 80, 121], ['120.6', 80, 121], [' 42 ', 80, 42], ['42abc', 80, 42], [0, 80, 1], ['0', 80, 1],
    [-5, 80, 1], [99999, 80, 5000], ['abc', 77, 77], ['', 77, 77], [undefined, 80, 80], [NaN, 80, 80],
    [Infinity, 80, 80],
  ];
  for (const [value, fallback, expected] of cases) assert.equal(normalizeThrottle(value, fallback), expected, String(value));
});

test('paths below the home folder get the "~" form, others stay absolute', () => {
  const home = '/home/anna';
  const cases = [
    ['/home/anna', '~'],
    ['/home/anna/Documents', '~/Documents'],
    ['/home/anna/a b/c', '~/a b/c'],
    ['/home/annabel/Documents', '/home/annabel/Documents'],
    ['/home', '/home'],
    ['/Volumes/Data/x', '/Volumes/Data/x'],
  ];
  for (const [path, form] of cases) assert.equal(homeRelative(path, home), form, path);
  assert.equal(homeRelative('/home/anna/x', '/home/anna/'), '~/x');
});

test('the target path joins volume and directory', () => {
  const cases = [
    [{ target_volume: '', target_directory: 'x' }, ''],
    [{ target_volume: '/Volumes/B', target_directory: '' }, '/Volumes/B'],
    [{ target_volume: '/Volumes/B', target_directory: 'a/b' }, '/Volumes/B/a/b'],
    [{}, ''],
  ];
  for (const [config, path] of cases) assert.equal(targetPathOf(config), path);
});

test('restore rows: browser groups and icons', () => {
  const groups = [
    ['~/Library/Application Support/Google/Chrome/Default', 'chrome'],
    ['Library/Application Support/Google/Chrome/Profile 1', 'chrome'],
    ['~/Library/Application Support/Firefox/Profiles/x.default', 'firefox'],
    ['~/Library/Application Support/Google/Chrome', ''],
    ['/Library/Application Support/Firefox/x', ''],
    ['~/Documents', ''],
  ];
  for (const [path, group] of groups) assert.equal(browserGroupOf(path), group, path);
  const icons = [
    ['homebrew-packages', '🍺'], ['mas-apps', '🛒'], ['vscode-extensions', '💻'], ['homebrew-cache', '📦'],
    ['safari-settings', '🧭'], ['~/.ssh', '🔑'], ['~/.config/ssh-tools', '🔑'], ['~/.config', '⚙️'],
    ['~/Documents', '📄'], ['~/Desktop', '🖥️'], ['~/Pictures', '🖼️'], ['~/Music', '🎵'], ['~/Downloads', '📥'],
    ['~/Projects', '📁'], ['homebrew-packages-old', '📁'],
  ];
  for (const [path, icon] of icons) assert.equal(restoreItemIcon(path), icon, path);
});

test('the download meter counts whole percent, or stays preparing without a length', () => {
  const withLength = updateMeter();
  assert.equal(withLength({ event: 'Started', data: { contentLength: 1000 } }), null);
  assert.equal(withLength({ event: 'Progress', data: { chunkLength: 333 } }), 'updateDownloading');
  assert.equal(withLength.percent, 33);
  withLength({ event: 'Progress', data: { chunkLength: 667 } });
  assert.equal(withLength.percent, 100);
  assert.equal(withLength({ event: 'Finished' }), 'updateInstalling');

  const without = updateMeter();
  without({ event: 'Started', data: {} });
  assert.equal(without({ event: 'Progress', data: { chunkLength: 500 } }), 'updatePreparing');
});
