// End-to-end, by keyboard alone: the popup evaluates, drafts, switches drafts, reaches Insert
// and Summarize and uses them; the settings window opens on its first control, and its hotkey
// capture meets a bare key, Escape, Tab, a real hotkey, Command and a shortcut another program
// holds, and closes without Done; the reminders window opens on its first row, its tabs take
// Home and End, a reminder's Done; the wizard's WhatsApp name typed after "Continue anyway".
// After each step the test checks where the focus landed.
// Usage: node tests/e2e/keyboard.test.mjs build/morvik
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import {
  control,
  demoEvaluation,
  k_popup_hotkey,
  launchBrowser,
  startFakeLlm,
  startMorvik,
  until as untilTrue,
} from './harness.mjs';
import { readSettingsFile, windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_demo = fileURLToPath(new URL('../../demo/desktop.json', import.meta.url));
const k_wait_ms = 60_000; // a loaded machine streams slowly
const k_options = [
  'Posting it now.',
  'Sure, here is the final English copy for all five steps.',
  'Only the changed steps?',
];
const k_draft = k_options.map((o, i) => `OPTION:${['concise', 'detailed', 'clarifying'][i]}|${o}`).join('\n');
const k_summary = 'Topic: Final onboarding copy\nDecision: Keep the progress dots';
const reply = (text) => ({ stream: { pieces: text.split(/(?<=\s)/), style: 'plain', delayMs: 5 } });
const script = (...replies) => ({
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
    { method: 'POST', path: '/v1/chat/completions', replies },
  ],
});
const k_now = Math.floor(Date.now() / 1000);
const item = (id, description, source) => ({
  id,
  description,
  source,
  assigner: '',
  deadline: '',
  detectedAt: k_now - 60,
  status: 'pending',
  deferredCount: 0,
});

let fake;
let app;
let browser;

before(async () => {
  // Every verdict after the draft reads the same; the summary's script comes when it is asked.
  fake = await startFakeLlm(binary, script(reply(demoEvaluation()), reply(k_draft), reply('ON-POINT — answers it')));
  const config = { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' };
  const items = [item(1, 'Send the invoice', 'slack:#billing'), item(2, 'Call Minh', 'zalo:Minh')];
  app = await startMorvik(binary, ['--scene', k_demo], {
    settings: { 'config.json': config, 'action_items.json': items },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
});

// What has the focus: a draft tab's or a control's id, else its accessible label, else its text
// (`untilFocused` takes the start of it).
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.id || el.getAttribute('aria-label') || el.textContent.trim();
  });
const until = (page, fn, arg, what) =>
  page.waitForFunction(fn, arg, { timeout: k_wait_ms, polling: 20 }).catch(async (e) => {
    const shown = await page.evaluate(() => document.body.innerText);
    throw new Error(`timed out waiting for ${what}: ${e.message}\n--- the page ---\n${shown}`);
  });
const untilFocused = (page, want, what) =>
  until(
    page,
    (w) => {
      const el = document.activeElement;
      return (
        el && el !== document.body && (el.id || el.getAttribute('aria-label') || el.textContent.trim()).startsWith(w)
      );
    },
    want,
    `the focus on ${what ?? want}`,
  ).catch(async (e) => {
    throw new Error(`${e.message}\n--- the focus is on: ${await focused(page)}`);
  });
const windows = async () => (await control(app, 'GET', 'windows')).body;
const shortcuts = async () => (await control(app, 'GET', 'shortcuts')).body;
// Presses Tab until the focus is on `want`; fails after `most` presses.
async function tabTo(page, want, most = 40) {
  for (let i = 0; i < most; ++i) {
    if ((await focused(page)) === want) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`${want} not reached by ${most} Tab presses; the focus is on ${await focused(page)}`);
}

test('the popup by keyboard: evaluate, draft, switch drafts, Insert, then Summarize', async () => {
  const { page, errors } = await windowPage(browser, app, 'main', '.picker-btn');
  // The picker is there once the view listens; the hotkey reads the demo's Slack thread.
  assert.equal((await control(app, 'POST', 'hotkey', k_popup_hotkey)).status, 200);
  await until(page, () => document.querySelector('.health-badge'), null, 'the evaluation');
  // The evaluation ended: the focus is on the action a user takes next, and the end was told.
  await untilFocused(page, '✎  Draft a reply', 'Draft');
  assert.equal(await page.textContent('.popup > [role="status"]'), 'Evaluation ready');

  await page.keyboard.press('Enter');
  await untilFocused(page, 'draft-tab-0', 'the first draft');
  const selected = () => page.evaluate(() => document.querySelector('[role="tab"][aria-selected="true"]').id);
  // Tab switches the drafts while the focus is on them, and from the last one moves on.
  await page.keyboard.press('Tab');
  assert.deepEqual([await focused(page), await selected()], ['draft-tab-1', 'draft-tab-1']);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual([await focused(page), await selected()], ['draft-tab-2', 'draft-tab-2']);
  assert.equal(await page.textContent('.output-text'), k_options[2]);
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), '↩ Insert');
  assert.equal(await selected(), 'draft-tab-2');
  // Ctrl+Enter keeps its meaning: inserting into Slack hides the window.
  await page.keyboard.press('Control+Enter');
  await untilTrue(k_wait_ms, 'the popup hidden by the insert', async () => !(await windows()).main.visible);
  assert.equal((await control(app, 'GET', 'desktop')).body.state.fields['thread-box'], k_options[2]);

  // Back from Insert: the drafts are one stop, Shift+Tab walks them down and moves on to the
  // chips.
  for (const want of ['draft-tab-2', 'draft-tab-1', 'draft-tab-0', 'Rewrite', 'Summarize']) {
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), want);
  }
  await fake.script(script(reply(k_summary)));
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.summary-label'), null, 'the summary');
  await untilFocused(page, 'Summarize');
  assert.equal(await page.textContent('.popup > [role="status"]'), 'Summary ready');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the hotkey capture by keyboard: a bare key, Escape and Tab take nothing; closing without Done restores', async () => {
  const { page, errors } = await windowPage(browser, app, 'settings', '.settings h1');
  // Shown as a user shows it (a second connection of this window's own would replace the page's).
  assert.equal((await control(app, 'POST', 'tray', { id: 'settings' })).status, 200);
  assert.equal((await windows()).settings.visible, true);
  const hotkey = page.locator('label', { hasText: /^Hotkey/ }).getByRole('button');
  const hint = () => page.textContent('.hotkey-hint');
  // The window opens with the focus on its first control.
  await until(page, () => document.activeElement?.matches('.ai-connection select'), null, 'the focus on Backend');
  await tabTo(page, '⌃⌥Space');

  await page.keyboard.press('Enter');
  assert.equal(await hotkey.textContent(), 'Press keys…');
  await page.keyboard.press('KeyQ');
  assert.deepEqual(
    [await hotkey.textContent(), await hint()],
    ['Press keys…', 'A hotkey needs a modifier: hold ⌃, ⌥ or ⌘ with the key.'],
  );
  await page.keyboard.press('Escape');
  assert.deepEqual([await hotkey.textContent(), await hint(), await focused(page)], ['⌃⌥Space', '', '⌃⌥Space']);
  assert.equal((await windows()).settings.visible, true, 'the Escape of a capture closed the window');

  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await hotkey.textContent(), '⌃⌥Space');
  assert.equal(await focused(page), '⌥⌘R', 'Tab did not move on to the next control');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Shift+KeyK');
  assert.equal(await hotkey.textContent(), '⌃⇧K');
  await untilTrue(k_wait_ms, 'the captured hotkey registered', async () =>
    (await shortcuts()).some((s) => /shift/i.test(s) && /KeyK$/.test(s)),
  );

  // Escape closes the window without a save: the stored hotkey is registered again.
  await page.keyboard.press('Escape');
  await untilTrue(k_wait_ms, 'the settings window closed', async () => !(await windows()).settings.visible);
  const restored = await shortcuts();
  assert.ok(!restored.some((s) => /KeyK$/.test(s)), JSON.stringify(restored));
  assert.ok(
    restored.some((s) => s === 'alt+ctrl+Space'),
    JSON.stringify(restored),
  );
  // The file keeps what it held (the popup's show wrote the whole record, defaults included).
  const k_default = k_popup_hotkey;
  assert.deepEqual(readSettingsFile(app, 'config.json').hotkey ?? k_default, k_default);
  assert.deepEqual(errors, []);
  await page.close();
});

test('Super is ⌘ at the capture, and a shortcut another program holds is said at once beside it', async () => {
  const { page, errors } = await windowPage(browser, app, 'settings', '.settings h1');
  assert.equal((await control(app, 'POST', 'tray', { id: 'settings' })).status, 200);
  await until(page, () => document.activeElement?.matches('.ai-connection select'), null, 'the focus on Backend');
  assert.equal((await control(app, 'POST', 'shortcuts', { held_elsewhere: ['alt+ctrl+KeyJ'] })).status, 200);
  const hotkey = page.locator('label', { hasText: /^Hotkey/ }).getByRole('button');
  const hint = () => page.textContent('.hotkey-hint');
  await tabTo(page, '⌃⌥Space');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Meta+KeyK');
  await untilTrue(k_wait_ms, 'Super+K registered', async () => (await shortcuts()).includes('super+KeyK'));
  assert.deepEqual([await hotkey.textContent(), await hint()], ['⌘K', '']);

  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Alt+KeyJ');
  await until(page, () => document.querySelector('.hotkey-hint')?.textContent !== '', null, 'the refusal');
  assert.deepEqual(
    [await hotkey.textContent(), await hint(), await focused(page)],
    ['⌘K', '⌃⌥J is already in use: pick another hotkey.', '⌘K'],
  );
  assert.equal(await page.locator('.settings-err').count(), 0);
  assert.ok((await shortcuts()).includes('super+KeyK'));
  // Done stores the hotkey that works.
  await tabTo(page, 'Done');
  await page.keyboard.press('Enter');
  await untilTrue(k_wait_ms, 'the settings window closed by Done', async () => !(await windows()).settings.visible);
  assert.deepEqual(readSettingsFile(app, 'config.json').hotkey, { mods: ['super'], code: 'KeyK' });
  assert.equal((await control(app, 'POST', 'shortcuts', { held_elsewhere: [] })).status, 200);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a reminder by keyboard: the window opens on its first row, the tabs take Home and End, Done hands the focus to the next row, Escape closes the window', async () => {
  const { page, errors } = await windowPage(browser, app, 'reminder', '.reminder-list');
  assert.equal((await control(app, 'POST', 'tray', { id: 'reminders' })).status, 200);
  await untilTrue(k_wait_ms, 'the reminders window shown', async () => (await windows()).reminder.visible);
  await untilFocused(page, 'Open conversation: ⚠️ “Send the invoice”');
  // Back past the paused note's button (reminders are off here) to the tabs.
  for (const want of ['Open Settings', 'reminder-tab-all']) {
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), want);
  }
  await page.keyboard.press('End');
  assert.equal(await focused(page), 'reminder-tab-whatsapp');
  await page.keyboard.press('Home');
  assert.equal(await focused(page), 'reminder-tab-all');
  await tabTo(page, 'Done: Send the invoice');
  await page.keyboard.press('Enter');
  await untilFocused(page, 'Open conversation: ⚠️ “Call Minh”');
  assert.equal(readSettingsFile(app, 'action_items.json').find((i) => i.id === 1).status, 'done');
  await page.keyboard.press('Escape');
  await untilTrue(k_wait_ms, 'the reminders window closed', async () => !(await windows()).reminder.visible);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the WhatsApp name typed in the wizard stays whole and on its step; Continue anyway leaves the focus on a control', async () => {
  const wizard = await startMorvik(binary, ['--scene', k_demo], {
    settings: { 'config.json': { version: 2, onboarded: false, endpoint: fake.url, language: 'en' } },
  });
  try {
    const { page, errors } = await windowPage(browser, wizard, 'main', '.onboard-layout');
    const step = () => page.textContent('.onboard-rail-step[aria-current="step"]');
    await untilFocused(page, 'Next →');
    for (const want of ['2Install 9router', '3Connect & model']) {
      await page.keyboard.press('Enter');
      assert.equal(await step(), want);
    }
    // Not tested: the warning; its first button is reached backwards from Next, past Back.
    await page.keyboard.press('Enter');
    for (const want of ['Back', 'Go back & test', 'Continue anyway']) {
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(page), want);
    }
    await page.keyboard.press('Enter');
    await until(page, () => document.activeElement?.placeholder === 'Not set', null, 'the focus on the name field');
    // Typed as a person types, longer than the step's own stay.
    await page.keyboard.type('Minh Tran', { delay: 80 });
    assert.deepEqual(
      [await step(), await page.evaluate(() => [document.activeElement.value, document.activeElement.placeholder])],
      ['4Permission', ['Minh Tran', 'Not set']],
    );
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await wizard.stop();
  }
});
