// End-to-end, by keyboard alone: the popup evaluates, drafts, switches drafts, reaches Insert
// End-to-end, by keyboard alone: the popup evaluates, drafts, switches drafts, reaches Insert
// and Summarize and uses them; a draft stopped half-way inserts only its finished option; a
// second Enter soon after Draft or Summarize stops nothing; the confirmation keeps Tab and
// Escape to itself; the settings window opens on its first control, and its hotkey capture
// meets a bare key, Escape, Tab, a real hotkey, Command and a shortcut another program holds,
// and closes without Done; the reminders window opens on its first row, its tabs take Home and
// End, a reminder's Done, a double Enter on Dismiss acts once; the wizard's WhatsApp name typed
// after "Continue anyway". After each step the test checks where the focus landed.
// Usage: node tests/e2e/keyboard.test.mjs build/morvik
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import {
  chatScript,
  control,
  demoEvaluation,
  k_popup_hotkey,
  launchBrowser,
  pendingItem,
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
const reply = (text, delayMs = 5) => ({ stream: { pieces: text.split(/(?<=\s)/), style: 'plain', delayMs } });
// A stream that sends `text` and then nothing more until the client goes.
const hanging = (text) => ({
  headers: { 'Content-Type': 'text/event-stream' },
  framing: 'chunked',
  ending: 'hang',
  steps: text
    .split(/(?<=\s)/)
    .map((piece) => ({ data: `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: piece } }] })}\n\n` })),
});
const script = chatScript;
const k_now = Math.floor(Date.now() / 1000);
const item = (id, description, source) => pendingItem(id, description, source, { detectedAt: k_now - 60 });

let fake;
let app;
let browser;

before(async () => {
  // Every verdict after the draft reads the same; the summary's script comes when it is asked.
  fake = await startFakeLlm(binary, script(reply(demoEvaluation()), reply(k_draft), reply('ON-POINT — answers it')));
  const config = { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' };
  const items = [
    item(1, 'Send the invoice', 'slack:#billing'),
    item(2, 'Call Minh', 'zalo:Minh'),
    item(3, 'Reply to Sara', 'whatsapp:Sara'),
  ];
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
    return (
      el.id ||
      el.getAttribute('aria-label') ||
      (el.querySelector('[aria-hidden="true"]')?.textContent ?? el.textContent).trim()
    );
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
        el &&
        el !== document.body &&
        (
          el.id ||
          el.getAttribute('aria-label') ||
          (el.querySelector('[aria-hidden="true"]')?.textContent ?? el.textContent).trim()
        ).startsWith(w)
      );
    },
    want,
    `the focus on ${what ?? want}`,
  ).catch(async (e) => {
    throw new Error(`${e.message}\n--- the focus is on: ${await focused(page)}`);
  });
const focusedClass = (page) => page.evaluate(() => document.activeElement?.className ?? '');
// What a control shows: the keys' symbols, not the words a screen reader speaks instead.
const shownText = (loc) => loc.evaluate((el) => (el.querySelector('[aria-hidden="true"]') ?? el).textContent);
const status = (page) => page.textContent('.popup > [role="status"]');
const windows = async () => (await control(app, 'GET', 'windows')).body;
// The settings' popup hotkey shows `label`: a capture shows its combination once the system has
// taken it, the page a moment after the native side.
const untilHotkeyShown = (page, label) =>
  until(
    page,
    (want) =>
      [...document.querySelectorAll('.field-row')].some(
        (l) =>
          /^Hotkey/.test(l.textContent) &&
          (l.querySelector('button [aria-hidden="true"]') ?? l.querySelector('button'))?.textContent === want,
      ),
    label,
    `the hotkey ${label} shown`,
  );
const chats = async () => (await fake.log()).requests.filter((r) => r.target === '/v1/chat/completions');
const actionOf = (request) => {
  const prompt = JSON.stringify(JSON.parse(request.body).messages);
  if (/ON-POINT/.test(prompt)) return 'verdict';
  return /OPTION:concise/.test(prompt) ? 'draft' : /Topic:/.test(prompt) ? 'summarize' : 'other';
};

// The popup's page shown by the hotkey on the demo's Slack thread, evaluated, with the focus on
// Draft; `pieces()` are the streamed pieces the page received so far.
async function evaluatedPopup(evaluation = demoEvaluation()) {
  const { page, errors } = await windowPage(browser, app, 'main', '.popup');
  const pieces = [];
  page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => pieces.push(String(payload))));
  await page.reload();
  await page.waitForSelector('.popup', { timeout: k_wait_ms });
  // The hotkey shows a hidden popup and hides a shown one.
  if ((await windows()).main.visible) {
    await page.keyboard.press('Escape');
    await untilTrue(k_wait_ms, 'the popup hidden', async () => !(await windows()).main.visible);
  }
  assert.equal((await control(app, 'POST', 'hotkey', k_popup_hotkey)).status, 200);
  await until(page, () => document.querySelector('.health-badge'), null, 'the evaluation');
  await untilFocused(page, '✎  Draft a reply', 'Draft');
  return { page, errors, pieces: () => pieces.join('\n') };
}

// Resolves `ms` after `since` (a Date.now()): the pace of a user's presses is what some tests
// are about, so it is a real one.
const paced = (since, ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, since + ms - Date.now())));
const shortcuts = async () => (await control(app, 'GET', 'shortcuts')).body;
// Presses Tab (or `key`) until the focus is on `want`; fails after `most` presses.
async function tabTo(page, want, most = 40, key = 'Tab') {
  for (let i = 0; i < most; ++i) {
    if ((await focused(page)) === want) return;
    await page.keyboard.press(key);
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
  // chips, the last first, back to Summarize.
  for (const want of ['draft-tab-2', 'draft-tab-1', 'draft-tab-0']) {
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), want);
  }
  const chips = await page.$$eval('.action-chips .chip-btn', (bs) => bs.map((b) => b.dataset.action));
  for (const action of chips.slice(chips.indexOf('summarize')).reverse()) {
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), action);
  }
  assert.equal(await focused(page), 'Summarize');
  await fake.script(script(reply(k_summary)));
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.summary-label'), null, 'the summary');
  await untilFocused(page, 'Summarize');
  assert.equal(await page.textContent('.popup > [role="status"]'), 'Summary ready');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a draft stopped after its first option shows and inserts only that option', async () => {
  // The draft streams its first option and the start of its second, then waits.
  await fake.script(
    script(
      reply(demoEvaluation()),
      hanging('OPTION:concise|Posting it now.\nOPTION:detailed|Sure, here'),
      reply('ON-POINT — ok'),
    ),
  );
  const { page, errors, pieces } = await evaluatedPopup();
  await page.keyboard.press('Enter');
  const pressed = Date.now();
  // The focus waits on the reply it will show, not on Stop.
  await until(page, () => document.activeElement?.classList.contains('output-wrap'), null, 'the focus on the output');
  await untilTrue(k_wait_ms, 'the cut draft streamed', async () => pieces().includes('here'));
  await tabTo(page, 'Stop generation');
  // Stop takes no press in its first moments (a second press of Draft); a user who went there
  // by Tab comes later.
  await paced(pressed, 400);
  await page.keyboard.press('Enter');
  await untilFocused(page, 'draft-tab-0', 'the one finished draft');
  assert.equal(await page.locator('[role="tab"]').count(), 1);
  assert.equal(await page.textContent('.output-text'), 'Posting it now.');
  assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /OPTION|concise\||Sure, here/);
  assert.match(await status(page), /^Stopped/);
  await page.keyboard.press('Control+Enter');
  await untilTrue(k_wait_ms, 'the popup hidden by the insert', async () => !(await windows()).main.visible);
  assert.equal((await control(app, 'GET', 'desktop')).body.state.fields['thread-box'], 'Posting it now.');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a second Enter 80, 200 or 400 ms after Draft or Summarize stops nothing', async () => {
  // Each run streams for well over 400 ms, so a second press lands while it runs.
  await fake.script(script(reply(demoEvaluation()), reply(k_draft, 60), reply('ON-POINT — answers it')));
  const { page, errors } = await evaluatedPopup();
  for (const [action, gap] of [
    ['draft', 80],
    ['draft', 200],
    ['draft', 400],
    ['summarize', 80],
    ['summarize', 200],
    ['summarize', 400],
  ]) {
    const what = `${action}, the second Enter after ${gap} ms`;
    if (action === 'summarize') {
      await fake.script(script(reply(k_summary.replaceAll(' ', '  '), 60)));
      await tabTo(page, 'Summarize');
    } else {
      // Back from the drafts without switching them (a switch asks for a verdict).
      await tabTo(page, '✎  Draft a reply', 40, 'Shift+Tab');
      await fake.script(script(reply(k_draft, 60), reply('ON-POINT — answers it')));
    }
    const before = (await chats()).length;
    await page.keyboard.press('Enter');
    const pressed = Date.now();
    await until(page, () => document.querySelector('.run-btn')?.textContent === '■', null, `${what}: the run's start`);
    await paced(pressed, gap);
    await page.keyboard.press('Enter');
    await until(page, () => document.querySelector('.run-btn')?.textContent === '⟳', null, `${what}: the run's end`);
    const ready = action === 'draft' ? /^Reply ready/ : /^Summary ready/;
    assert.match(await status(page), ready, what);
    if (action === 'draft') {
      assert.equal(await page.locator('[role="tab"]').count(), 3, what);
      // Its verdict asks the model too: the next script waits for it.
      await until(page, () => document.querySelector('.verdict'), null, `${what}: the verdict`);
    } else assert.equal(await page.locator('.summary-label').count(), 2, what);
    const asked = (await chats()).slice(before).map(actionOf);
    assert.equal(asked.filter((a) => a === action).length, 1, `${what}: ${asked}`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the confirmation is modal: Tab stays in it, Escape cancels it and keeps the popup', async () => {
  const k_unaddressed = `${demoEvaluation()}\nPARTICIPANT:not-addressed|Minh Tran|nobody asked Minh`;
  await fake.script(script(reply(k_unaddressed), reply(k_draft), reply('ON-POINT — answers it')));
  const { page, errors } = await evaluatedPopup();
  const before = (await chats()).length;
  await page.keyboard.press('Enter');
  await untilFocused(page, 'Continue');
  assert.equal(await page.getAttribute('[role="alertdialog"]', 'aria-modal'), 'true');
  for (const [key, want] of [
    ['Tab', 'Cancel'],
    ['Tab', 'Continue'],
    ['Shift+Tab', 'Cancel'],
    ['Shift+Tab', 'Continue'],
  ]) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), want, `after ${key}`);
  }
  // Behind it nothing takes a click.
  await assert.rejects(page.click('.draft-btn', { timeout: 500 }));
  await page.keyboard.press('Escape');
  await untilFocused(page, '✎  Draft a reply', 'Draft');
  assert.equal(await page.locator('[role="alertdialog"]').count(), 0);
  assert.equal((await windows()).main.visible, true, 'Escape in the confirmation hid the popup');
  assert.deepEqual((await chats()).slice(before).map(actionOf), []);
  // Asked again, Continue drafts.
  await page.keyboard.press('Enter');
  await untilFocused(page, 'Continue');
  await page.keyboard.press('Enter');
  await untilFocused(page, 'draft-tab-0', 'the first draft');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the hotkey capture by keyboard: a bare key, Escape and Tab take nothing; closing without Done restores', async () => {
  const { page, errors } = await windowPage(browser, app, 'settings', '.settings h1');
  // Shown as a user shows it (a second connection of this window's own would replace the page's).
  assert.equal((await control(app, 'POST', 'tray', { id: 'settings' })).status, 200);
  assert.equal((await windows()).settings.visible, true);
  const hotkey = page.locator('.field-row', { hasText: /^Hotkey/ }).getByRole('button');
  const hint = () => shownText(page.locator('.hotkey-hint').first());
  // The window opens with the focus on its first control.
  await until(page, () => document.activeElement?.matches('.ai-connection select'), null, 'the focus on Backend');
  await tabTo(page, '⌃⌥Space');

  await page.keyboard.press('Enter');
  assert.equal(await shownText(hotkey), 'Press keys…');
  await page.keyboard.press('KeyQ');
  assert.deepEqual(
    [await shownText(hotkey), await hint()],
    ['Press keys…', 'A hotkey needs a modifier: hold ⌃, ⌥ or ⌘ with the key.'],
  );
  await page.keyboard.press('Escape');
  assert.deepEqual([await shownText(hotkey), await hint(), await focused(page)], ['⌃⌥Space', '', '⌃⌥Space']);
  assert.equal((await windows()).settings.visible, true, 'the Escape of a capture closed the window');

  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await shownText(hotkey), '⌃⌥Space');
  assert.equal(await focused(page), '⌥⌘R', 'Tab did not move on to the next control');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Shift+KeyK');
  await untilHotkeyShown(page, '⌃⇧K');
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
  const hotkey = page.locator('.field-row', { hasText: /^Hotkey/ }).getByRole('button');
  const hint = () => shownText(page.locator('.hotkey-hint').first());
  await tabTo(page, '⌃⌥Space');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Meta+KeyK');
  await untilTrue(k_wait_ms, 'Super+K registered', async () => (await shortcuts()).includes('super+KeyK'));
  await untilHotkeyShown(page, '⌘K');
  assert.deepEqual([await shownText(hotkey), await hint()], ['⌘K', '']);

  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Alt+KeyJ');
  await until(page, () => document.querySelector('.hotkey-hint')?.textContent !== '', null, 'the refusal');
  assert.deepEqual(
    [await shownText(hotkey), await hint(), await focused(page)],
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

test('a reminder by keyboard: the window opens on its first row, the tabs take Home and End, Done hands the focus to the next row, a double Enter acts once, Escape closes the window', async () => {
  const { page, errors } = await windowPage(browser, app, 'reminder', '.reminder-list');
  assert.equal((await control(app, 'POST', 'tray', { id: 'reminders' })).status, 200);
  await untilTrue(k_wait_ms, 'the reminders window shown', async () => (await windows()).reminder.visible);
  await untilFocused(page, '⚠️ “Send the invoice”');
  // Back past the paused note's button (reminders are off here) to the tabs.
  for (const want of ['Open Settings', 'reminder-tab-all']) {
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), want);
  }
  await page.keyboard.press('End');
  assert.equal(await focused(page), await page.locator('[role="tab"]').last().getAttribute('id'));
  await page.keyboard.press('Home');
  assert.equal(await focused(page), 'reminder-tab-all');
  await tabTo(page, 'Done: Send the invoice');
  await page.keyboard.press('Enter');
  await untilFocused(page, '⚠️ “Call Minh”');
  assert.equal(readSettingsFile(app, 'action_items.json').find((i) => i.id === 1).status, 'done');
  // Enter twice 30 ms apart on Dismiss: the item goes, the next row is neither opened nor
  // dismissed, and nothing is told as failed.
  await tabTo(page, 'Dismiss: Call Minh');
  await page.keyboard.press('Enter');
  await paced(Date.now(), 30);
  await page.keyboard.press('Enter');
  await untilFocused(page, '⚠️ “Reply to Sara”');
  // Dismissed items leave the file; the next one is still to do.
  const stored = readSettingsFile(app, 'action_items.json');
  assert.deepEqual(
    [2, 3].map((id) => stored.find((i) => i.id === id)?.status ?? 'gone'),
    ['gone', 'pending'],
  );
  assert.equal(await page.locator('.note.err').count(), 0, await page.evaluate(() => document.body.innerText));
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
