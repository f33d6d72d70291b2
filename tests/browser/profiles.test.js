// Profiles in the page against the real profile store: create (then active), duplicate, rename, delete.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { App } from './harness.js';

describe('profiles', () => {
  let app;
  before(async () => {
    app = await App.start({ volumes: [] });
    await app.open();
  });
  after(() => app?.close());

  const picker = () => app.page.locator('#profile-select option').allTextContents();
  const active = async () => (await app.invoke('load_config')).profile_name;

  async function saveDialog(name) {
    await app.page.fill('#profile-name-input', name);
    await app.page.click('#profile-dialog-save');
    await app.page.waitForFunction(() => !document.getElementById('profile-dialog').open);
  }

  test('a new profile becomes the active one, with its own language', async () => {
    await app.page.click('#btn-language');
    await app.page.click('#profile-new');
    assert.equal(await app.page.locator('#profile-dialog-title').textContent(), 'New backup profile');
    assert.equal(await app.page.inputValue('#profile-name-input'), '');
    // a name of blanks is not sent
    await app.page.fill('#profile-name-input', '   ');
    await app.page.click('#profile-dialog-save');
    assert.equal(await app.page.locator('#profile-dialog').evaluate((d) => d.open), true);
    await saveDialog('Arbeit');
    // the line is written after the switch, in the new profile's language
    await app.waitForLog(/Backup-Profil erstellt: Arbeit/);
    assert.equal(await active(), 'Arbeit');
    assert.deepEqual(await picker(), ['Standard', 'Arbeit']);
    assert.equal(await app.page.locator('#profile-select').evaluate((s) => s.selectedOptions[0].textContent), 'Arbeit');
    assert.equal(await app.page.locator('#profile-delete').isDisabled(), false);
    // the new profile starts from defaults, in German
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), 'de');
    await app.screenshot('profiles-de');
  });

  test('switching profiles takes that profile\'s language and theme', async () => {
    const arbeit = await app.page.locator('#profile-select').inputValue();
    await app.page.selectOption('#profile-select', 'standard');
    await app.waitForLog(/Backup profile selected: Standard|Backup-Profil ausgewählt: Standard/);
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), 'en');
    await app.page.click('#btn-theme');
    await app.page.selectOption('#profile-select', arbeit);
    await app.waitForLog(/Backup-Profil ausgewählt: Arbeit/);
    assert.equal(await app.page.evaluate(() => document.documentElement.className), '');
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), 'de');
  });

  test('duplicate proposes the name with " 2"; rename changes the picker only', async () => {
    await app.page.click('#profile-duplicate');
    assert.equal(await app.page.inputValue('#profile-name-input'), 'Arbeit 2');
    await saveDialog('Arbeit 2');
    await app.waitForLog(/Backup-Profil erstellt: Arbeit 2/);
    assert.equal(await active(), 'Arbeit 2');

    await app.page.click('#profile-rename');
    assert.equal(await app.page.inputValue('#profile-name-input'), 'Arbeit 2');
    await app.page.fill('#profile-name-input', 'Reise');
    await app.page.press('#profile-name-input', 'Enter');
    await app.page.waitForFunction(() => [...document.querySelectorAll('#profile-select option')].some((o) => o.textContent === 'Reise'));
    assert.deepEqual(await picker(), ['Standard', 'Arbeit', 'Reise']);
    assert.equal(await active(), 'Reise');
  });

  test('a backend refusal is logged and the dialog stays open', async () => {
    await app.page.click('#profile-new');
    await app.page.fill('#profile-name-input', 'Arbeit');
    await app.page.click('#profile-dialog-save');
    await app.waitForLog(/Fehler beim Speichern: .+/);
    assert.equal(await app.page.locator('#profile-dialog').evaluate((d) => d.open), true);
    await app.page.click('#profile-dialog-cancel');
    assert.deepEqual(await picker(), ['Standard', 'Arbeit', 'Reise']);
  });

  test('deleting the active profile asks, then makes another one active', async () => {
    await app.answerDialog(true);
    await app.page.click('#profile-delete');
    await app.page.waitForFunction(() => document.querySelectorAll('#profile-select option').length === 2);
    assert.deepEqual(await picker(), ['Standard', 'Arbeit']);
    assert.equal(await active(), 'Standard');
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), 'en');

    await app.answerDialog(true);
    await app.page.click('#profile-delete');
    await app.page.waitForFunction(() => document.querySelectorAll('#profile-select option').length === 1);
    assert.equal(await app.page.locator('#profile-delete').isDisabled(), true);
  });

  test('Enter does nothing while Save is disabled, so a quick double Enter creates one profile', async () => {
    await app.page.click('#clear-log');
    const before = await picker();
    await app.page.click('#profile-new');
    await app.page.fill('#profile-name-input', 'Doppelt');
    await app.hold({ answer: 'create_profile' });
    await app.page.press('#profile-name-input', 'Enter');
    await app.held({ answer: 'create_profile' });
    assert.equal(await app.page.locator('#profile-dialog-save').isDisabled(), true);
    await app.page.press('#profile-name-input', 'Enter');
    await app.release({ answer: 'create_profile' });
    await app.page.waitForFunction(() => !document.getElementById('profile-dialog').open);
    await app.waitForLog(/Backup-Profil erstellt: Doppelt|Backup profile created: Doppelt/);
    // a second create_profile would be answered before this call, which queues behind it
    await app.invoke('list_profiles');
    assert.deepEqual(await picker(), [...before, 'Doppelt']);
    assert.doesNotMatch(await app.log(), /Fehler beim Speichern|Save error/);
  });
});
