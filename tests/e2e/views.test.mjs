// End-to-end: the settings, reminders and logs windows in chromium against the web host.
// Usage: node tests/e2e/views.test.mjs build/morvik
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { control, k_popup_hotkey, launchBrowser, pendingItem, startMorvik } from './harness.mjs';
import {
  artefactDir,
  k_wait_ms,
  readSettingsFile,
  saveConfigFrom,
  shot,
  sidewaysOverflow,
  windowPage,
} from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_now = Math.floor(Date.now() / 1000);
const item = (id, description, source, over = {}) =>
  pendingItem(id, description, source, { detectedAt: k_now - 3600, ...over });
const k_items = [
  item(1, 'Send the Q3 numbers to finance', 'slack:#budget', { assigner: 'Lan', deadline: 'today 5pm' }),
  item(2, 'Call Minh about the venue', 'zalo:Minh', { deferredCount: 1 }),
  item(3, 'Reply to the landlord', 'whatsapp:Landlord'),
  item(4, 'A simulator task', 'sim:Demo'),
];
const k_config = { version: 2, onboarded: true, theme: 'light', reminder: { enabled: true, time: '17:30' } };

let app;
let browser;
let shots;

before(async () => {
  shots = artefactDir(binary);
  app = await startMorvik(binary, [], { settings: { 'config.json': k_config, 'action_items.json': k_items } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const button = (page, name) => page.getByRole('button', { name, exact: true });
const rowTexts = (page) => page.locator('.reminder-desc').allTextContents();

test('the seeded action items list in the reminders window, and Remind tomorrow updates the file', async () => {
  const { page, errors } = await windowPage(browser, app, 'reminder', '.reminder-list');
  assert.deepEqual(await rowTexts(page), [
    '⚠️ @Lan: “Send the Q3 numbers to finance”',
    '⚠️ “Call Minh about the venue”',
    '⚠️ “Reply to the landlord”',
  ]);
  // "All", then a tab per app reminders follow (the interface's table); the seeded apps' carry a badge.
  const tabs = await page.locator('[role="tab"]').allTextContents();
  assert.equal(tabs[0], 'All');
  assert.deepEqual(
    tabs.filter((t) => /\d$/.test(t)),
    ['Slack1', 'Zalo1', 'WhatsApp1'],
  );
  await shot(page, shots, 'reminders-light');

  await page
    .locator('.reminder-row')
    .first()
    .getByRole('button', { name: /^Remind tomorrow: / })
    .click();
  // The command's broadcast reloads the list, which no longer holds an item deferred past today.
  await page.waitForFunction(() => document.querySelectorAll('.reminder-row').length === 2, null, {
    timeout: k_wait_ms,
  });
  const stored = readSettingsFile(app, 'action_items.json');
  const deferred = stored.find((i) => i.id === 1);
  assert.equal(deferred.deferredCount, 1);
  assert.equal(typeof deferred.deferUntilDay, 'number');
  assert.equal(stored.length, 4);

  // This run's desktop has no chat app installed: the view names the one it could not open.
  await page.getByRole('button', { name: 'Open conversation' }).first().click();
  await page.getByText("Zalo isn't installed on this machine.").waitFor({ timeout: k_wait_ms });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a settings save rebinds the hotkey, and the other windows follow its language and theme', async () => {
  const reminder = await windowPage(browser, app, 'reminder', '.reminder-list');
  const main = await windowPage(browser, app, 'main', '#root > *');
  const settings = await windowPage(browser, app, 'settings', '.settings h1');
  const page = settings.page;
  await shot(page, shots, 'settings-light');

  // Captured keys are registered at once, before any save.
  const hotkeyButton = page.locator('.field-row', { hasText: /^Hotkey/ }).getByRole('button');
  await hotkeyButton.click();
  assert.equal(await hotkeyButton.textContent(), 'Press keys…');
  await page.keyboard.press('Control+Shift+KeyK');
  // The capture shows its combination once the system has taken it.
  // What the button shows: the keys' symbols, not the words a screen reader speaks instead.
  const shown = (b) => (b.querySelector('[aria-hidden="true"]') ?? b).textContent;
  await page.waitForFunction(
    () => {
      const row = [...document.querySelectorAll('.field-row')].find((r) => /^Hotkey/.test(r.textContent));
      const b = row?.querySelector('button');
      return b && (b.querySelector('[aria-hidden="true"]') ?? b).textContent === '⌃⇧K';
    },
    null,
    { timeout: 15_000 },
  );
  assert.equal(await hotkeyButton.evaluate(shown), '⌃⇧K');
  const { body: registered } = await control(app, 'GET', 'shortcuts');
  assert.ok(
    registered.some((s) => /KeyK$/.test(s) && /ctrl/i.test(s) && /shift/i.test(s)),
    JSON.stringify(registered),
  );
  assert.ok(!registered.some((s) => s === 'alt+ctrl+Space'), JSON.stringify(registered));
  assert.deepEqual(readSettingsFile(app, 'config.json').hotkey, undefined);

  await page
    .locator('.field-row', { hasText: /^Language/ })
    .locator('select')
    .selectOption('de');
  await page.getByText('Einstellungen', { exact: true }).waitFor();
  await page
    .locator('.field-row', { hasText: /^Erscheinungsbild/ })
    .locator('select')
    .selectOption('dark');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await shot(page, shots, 'settings-dark-de');
  await button(page, 'Fertig').click();

  await reminder.page.getByText(/^📋 Aufgaben/).waitFor({ timeout: k_wait_ms });
  const stored = readSettingsFile(app, 'config.json');
  assert.deepEqual(stored.hotkey, { mods: ['ctrl', 'shift'], code: 'KeyK' });
  assert.equal(stored.language, 'de');
  assert.equal(stored.theme, 'dark');
  assert.equal(await reminder.page.getAttribute('html', 'data-theme'), 'dark');
  await main.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, {
    timeout: k_wait_ms,
  });
  await shot(reminder.page, shots, 'reminders-dark-de');
  assert.equal((await control(app, 'GET', 'windows')).body.settings.visible, false);

  // The new binding acts; the old one no longer does.
  assert.deepEqual((await control(app, 'POST', 'hotkey', k_popup_hotkey)).body, { delivered: false });
  assert.deepEqual((await control(app, 'POST', 'hotkey', { mods: ['ctrl', 'shift'], code: 'KeyK' })).body, {
    delivered: true,
  });
  for (const p of [reminder, main, settings]) {
    assert.deepEqual(p.errors, []);
    await p.page.close();
  }
});

test('each view in dark and light', async () => {
  for (const theme of ['dark', 'light']) {
    const config = { ...readSettingsFile(app, 'config.json'), theme, language: 'en' };
    const settings = await windowPage(browser, app, 'settings', '.settings h1');
    // Stored through the command; every page below loads it afresh.
    await settings.page.evaluate(async (c) => {
      const ws = new WebSocket(`ws://${location.host}/ipc${location.search}`);
      await new Promise((r) => (ws.onopen = r));
      ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'save_config', args: { config: c } }));
      await new Promise((r) => (ws.onmessage = r));
      ws.close();
    }, config);
    for (const [label, ready] of [
      ['settings', '.settings h1'],
      ['reminder', '.reminder-list'],
      ['logs', '.logs-toolbar'],
    ]) {
      const { page } = label === 'settings' ? settings : await windowPage(browser, app, label, ready);
      if (label === 'settings') await page.reload();
      const themed = (t) => document.documentElement.dataset.theme === t;
      await page.waitForFunction(themed, theme, { timeout: k_wait_ms });
      await page.waitForSelector(ready);
      await shot(page, shots, `${label}-${theme}`);
      await page.close();
    }
  }
});

test('the logs window shows the warning a corrupt settings file produced', async () => {
  const corrupt = await startMorvik(binary, [], { settings: { 'config.json': 'not a settings record' } });
  try {
    const { page, errors } = await windowPage(browser, corrupt, 'logs', '.logs-toolbar');
    const warning = page.locator('.logs-line.logs-warn', { hasText: 'config corrupted' }).first();
    await warning.waitFor({ timeout: k_wait_ms });
    assert.match(
      await warning.textContent(),
      / WARN morvik_lib::config: config corrupted \(.+\); resetting to defaults$/,
    );
    await page.locator('.logs-level', { hasText: 'WARN' }).locator('input').uncheck();
    await page.locator('.logs-empty', { hasText: 'No log lines.' }).waitFor();
    await page.locator('.logs-level', { hasText: 'WARN' }).locator('input').check();
    await page.locator('.logs-search').fill('CORRUPTED');
    assert.ok((await page.locator('.logs-line').count()) >= 1);
    await shot(page, shots, 'logs-corrupt-config');
    await button(page, 'Clear').click();
    await page.locator('.logs-empty', { hasText: 'No log lines.' }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await corrupt.stop();
  }
});

test('long unbroken words wrap in the reminders window', async () => {
  // A link whose last 140 characters hold no break opportunity, in every part of an item that
  // the model or the conversation gave it.
  const token = 'a1B2c3D4e5'.repeat(14);
  const items = [
    item(1, `Send the copy from https://files.example.com/share/${token}`, `slack:#${token}`, {
      assigner: `Lan${token}`,
      deadline: `before ${token}`,
    }),
    item(2, 'Call Minh about the venue', 'zalo:Minh'),
  ];
  const settings = { 'config.json': k_config, 'action_items.json': items };
  const long = await startMorvik(binary, [], { settings });
  try {
    for (const [theme, language] of [
      ['light', 'en'],
      ['dark', 'de'],
    ]) {
      const editor = await windowPage(browser, long, 'settings', '.settings h1');
      const saved = await saveConfigFrom(editor.page, { theme, language });
      assert.equal(saved.ok, true, saved.error);
      await editor.page.close();

      const { page, errors } = await windowPage(browser, long, 'reminder', '.reminder-list');
      const themed = (t) => document.documentElement.dataset.theme === t;
      await page.waitForFunction(themed, theme, { timeout: k_wait_ms });
      await page.locator('.reminder-desc', { hasText: token }).waitFor({ timeout: k_wait_ms });
      const areas = '.reminder, .reminder-row, .reminder-open';
      const overflow = await sidewaysOverflow(page, areas, token, '.reminder-open');
      assert.deepEqual(overflow, [], `${theme} ${language}`);
      // The row's actions stay inside it, not pushed past its edge.
      const row = await page.locator('.reminder-row').first().boundingBox();
      const last = await page.locator('.reminder-row .r-dismiss').first().boundingBox();
      assert.ok(last.x + last.width <= row.x + row.width, JSON.stringify({ row, last }));
      await shot(page, shots, `reminders-long-word-${theme}-${language}`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  } finally {
    await long.stop();
  }
});
