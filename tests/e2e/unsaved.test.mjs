// End-to-end: files that stop being writable or readable while Morvik runs. A reminder action
// whose save fails keeps its row and says why; a tasks file that turns unreadable is said in the
// reminders window until a save keeps it aside; a settings file that turns unreadable is said in
// the popup, the settings window and the wizard. Usage: node tests/e2e/unsaved.test.mjs build/morvik
import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { control, k_popup_hotkey, launchBrowser, startMorvik, until } from './harness.mjs';
import { k_wait_ms, windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_now = Math.floor(Date.now() / 1000);

function item(id, description) {
  return {
    id,
    description,
    source: 'slack:general',
    assigner: '',
    deadline: '',
    detectedAt: k_now,
    status: 'pending',
    deferredCount: 0,
    deferUntilDay: null,
    lastDeferredDay: null,
  };
}

let app;
let browser;

before(async () => {
  app = await startMorvik(binary, [], {
    settings: {
      'config.json': { version: 2, onboarded: true, reminder: { enabled: true, time: '17:30' } },
      'action_items.json': [item(1, 'First task'), item(2, 'Second task'), item(3, 'Third task')],
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const rowTexts = (page) => page.$$eval('.reminder-row .reminder-desc', (rows) => rows.map((r) => r.textContent));

test('a Done, Remind tomorrow or Dismiss that cannot be saved keeps its row and says why', async () => {
  const { page, errors } = await windowPage(browser, app, 'reminder', '.reminder-row');
  // A folder where this process's temporary file goes: every save fails, as on a full disk.
  const temp = join(app.settingsDir, `action_items.json.tmp.${app.pid}`);
  mkdirSync(temp);
  const rows = ['⚠️ “First task”', '⚠️ “Second task”', '⚠️ “Third task”'];
  assert.deepEqual(await rowTexts(page), rows);
  const why = `Couldn't save that change: write action items: ${temp}: Is a directory`;
  for (const button of ['.r-done', '.r-defer', '.r-dismiss']) {
    await page.locator('.reminder-row').nth(1).locator(button).click();
    const alert = page.getByRole('alert');
    await alert.waitFor({ timeout: k_wait_ms });
    assert.equal(await alert.textContent(), why, button);
    await until(k_wait_ms, 'the reload after the failure', async () => (await rowTexts(page)).length === 3);
    assert.deepEqual(await rowTexts(page), rows, button);
    assert.equal(await page.locator('.reminder-badge').count(), 0, button);
    // A fresh page, so the next action's line is its own.
    await page.reload();
    await page.waitForSelector('.reminder-row', { timeout: k_wait_ms });
    assert.equal(await alert.count(), 0);
  }
  rmSync(temp, { recursive: true });
  await page.locator('.reminder-row').nth(1).locator('.r-done').click();
  await until(k_wait_ms, 'the saved Done', async () => (await rowTexts(page)).length === 2);
  assert.deepEqual(errors, []);
});

test('a tasks file that cannot be read is said in the reminders window until a save keeps it aside', async () => {
  const file = join(app.settingsDir, 'action_items.json');
  rmSync(file);
  mkdirSync(join(file, 'inner'), { recursive: true });
  const { page, errors } = await windowPage(browser, app, 'reminder', '.reminder-row');
  const note = `⚠️ Couldn't read the tasks file ${file} (Is a directory). Its tasks are not listed; the next saved change keeps the unreadable file as action_items.json.corrupt.`;
  await page.locator('.config-note').waitFor({ timeout: k_wait_ms });
  assert.equal(await page.locator('.config-note').textContent(), note);
  await page.locator('.reminder-row').first().locator('.r-done').click();
  await until(
    k_wait_ms,
    'the note gone after the save',
    async () => (await page.locator('.config-note').count()) === 0,
  );
  assert.ok(statSync(join(app.settingsDir, 'action_items.json.corrupt', 'inner')).isDirectory());
  assert.ok(statSync(file).isFile());
  assert.deepEqual(errors, []);
});

test('a settings file turned unreadable is said in the popup, the settings window and the wizard', async () => {
  const file = join(app.settingsDir, 'config.json');
  const start = `⚠️ Couldn't read the settings file ${file} (invalid JSON: `;
  const end = '). Defaults are in use until you save; saving keeps the unreadable file as config.json.corrupt.';
  const main = await windowPage(browser, app, 'main', '.popup');
  const settings = await windowPage(browser, app, 'settings', 'main.settings h1');
  assert.equal(await main.page.locator('.onboard-layout').count(), 0);
  appendFileSync(file, ',}');

  const pressed = await control(app, 'POST', 'hotkey', k_popup_hotkey);
  assert.equal(pressed.status, 200);
  await main.page.locator('.config-note').waitFor({ timeout: k_wait_ms });
  const note = await main.page.locator('.config-note').textContent();
  assert.ok(note.startsWith(start) && note.endsWith(end), note);
  assert.equal(await main.page.locator('.onboard-layout').count(), 0, 'the popup stays');

  await settings.page.reload();
  await settings.page.locator('.config-note').waitFor({ timeout: k_wait_ms });
  assert.equal(await settings.page.locator('.config-note').textContent(), note);

  await main.page.reload();
  await main.page.locator('.onboard-layout').waitFor({ timeout: k_wait_ms });
  assert.equal(await main.page.locator('.config-note').textContent(), note);
  assert.deepEqual([...main.errors, ...settings.errors], []);
});
