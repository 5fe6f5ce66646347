// End-to-end: the assistant popup on the demo desktop against the fake model server — hotkey,
// whole-thread read, streamed evaluation, drafts with their verdict, a summary, a rewrite,
// insertion into Slack, a cancelled run, a refused connection, a draft cut by a connection
// reset, a reply head cut short, the note of every action failed after some text in sight,
// and long unbroken links wrapped. Screenshots go to e2e-artifacts/ beside the binary.
// Usage: node tests/e2e/popup_view.test.mjs build/morvik
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import {
  chatScript,
  control,
  demoEvaluation,
  gotoWindow,
  invokeFromPage,
  k_popup_hotkey,
  launchBrowser,
  startFakeLlm,
  startMorvik,
  until,
} from './harness.mjs';
import { readSettingsFile, sidewaysOverflow, windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_demo = fileURLToPath(new URL('../../demo/desktop.json', import.meta.url));
const k_artifacts = join(dirname(binary), 'e2e-artifacts');
const k_wait_ms = 60_000; // generous: a loaded machine streams slowly
const k_thread_size = 117;

const k_evaluation = demoEvaluation();
const k_options = [
  'Here is the final English copy — posting it now.',
  'Sure, Linh. Here is the final English copy for all five steps, with the permission step reworded as we agreed this morning.',
  'Do you want the copy for all five steps, or only the ones that changed since v2?',
];
const k_draft = k_options.map((o, i) => `OPTION:${['concise', 'detailed', 'clarifying'][i]}|${o}`).join('\n');
const k_verdict = 'ON-POINT — answers Linh’s request for the final copy';
const k_summary = [
  'Topic: Final onboarding copy before the 2 pm review',
  'Who said what:',
  '- Sara: set the agenda for the review',
  '- Linh: asked Minh for the final English copy',
  'Decision: Keep the progress dots on the last step',
  'Outcomes: Minh posts the copy in the thread',
].join('\n');
const k_rewrite = 'Dear Linh, please find the final English copy below.';
const k_rewrite_verdict = 'PARTIAL — the copy itself is still missing';

// A text as the model streams it: a few words per piece.
function pieces(text, per = 3) {
  const words = text.split(/(?<=\s)/);
  const out = [];
  for (let i = 0; i < words.length; i += per) out.push(words.slice(i, i + per).join(''));
  return out;
}

const stream = (text, delayMs = 10) => ({ stream: { pieces: pieces(text), style: 'full', delayMs } });
const script = chatScript;

let fake;
let app;
let browser;
let popup;

before(async () => {
  mkdirSync(k_artifacts, { recursive: true });
  fake = await startFakeLlm(
    binary,
    script(
      stream(k_evaluation),
      stream(k_draft),
      stream(k_verdict),
      stream(k_summary),
      stream(k_rewrite),
      stream(k_rewrite_verdict),
    ),
  );
  const config = { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', theme: 'dark', language: 'en' };
  app = await startMorvik(binary, ['--scene', k_demo], { settings: { 'config.json': config } });
  browser = await launchBrowser();
  popup = await openPopup();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
});

// The main page at the window's size, once its view listens for "popup-shown" and
// "config-changed" (its own bridge's frames tell).
async function openPopup() {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 640, height: 620 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const listens = new Map();
  let ready;
  const listening = new Promise((resolve) => {
    ready = resolve;
  });
  const windowWaiters = [];
  let windowState = null;
  page.on('websocket', (ws) => {
    // Only the page's own connection (by its cookie, no token in its address): the test's
    // settings-window connections come from here too.
    if (new URL(ws.url()).search !== '?window=main') return;
    ws.on('framereceived', ({ payload }) => {
      const f = JSON.parse(String(payload));
      if (f.kind !== 'window') return;
      windowState = f;
      for (const w of windowWaiters.splice(0)) if (!w(f)) windowWaiters.push(w);
    });
    ws.on('framesent', ({ payload }) => {
      const f = JSON.parse(String(payload));
      if (f.cmd === 'fw:event.listen') listens.set(f.id, f.args.event);
    });
    ws.on('framereceived', ({ payload }) => {
      const f = JSON.parse(String(payload));
      if (f.kind !== 'answer' || !listens.has(f.id)) return;
      listens.set(f.id, `${listens.get(f.id)}:ok`);
      const done = [...listens.values()];
      if (done.filter((e) => e === 'popup-shown:ok').length === 2 && done.includes('config-changed:ok')) ready();
    });
  });
  assert.equal((await gotoWindow(page, app, 'main')).status(), 200);
  await within(listening, 'the popup view listens');
  // Everything the coverage line and the streaming analysis showed, in order.
  await page.evaluate(() => {
    window.__seen = { coverage: [], streaming: [] };
    new MutationObserver(() => {
      const coverage = document.querySelector('.coverage')?.textContent;
      if (coverage && window.__seen.coverage.at(-1) !== coverage) window.__seen.coverage.push(coverage);
      const pane = document.querySelector('.analysis-pane');
      if (pane?.querySelector('.cursor'))
        window.__seen.streaming.push(pane.querySelector('.analysis-grid')?.textContent ?? '');
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // Resolves once the window's state, as the native side sends it to the page, is `visible`.
  const untilVisible = (visible) =>
    windowState?.visible === visible
      ? Promise.resolve()
      : new Promise((resolve) => windowWaiters.push((f) => f.visible === visible && (resolve(), true)));
  return { page, errors, untilVisible };
}

function within(promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), k_wait_ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const waitFor = (fn, arg, what) =>
  popup.page.waitForFunction(fn, arg, { timeout: k_wait_ms }).catch(async (e) => {
    const panel = await popup.page.evaluate(() => document.querySelector('.popup-scroll')?.innerText);
    throw new Error(`timed out waiting for ${what}: ${e.message}\n--- the panel ---\n${panel}`);
  });
const text = (selector) => popup.page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const hotkey = async () => assert.equal((await control(app, 'POST', 'hotkey', k_popup_hotkey)).status, 200);
const mainVisible = async () => (await control(app, 'GET', 'windows')).body.main.visible;

async function waitVisible(visible) {
  await within(popup.untilVisible(visible), `the main window ${visible ? 'shown' : 'hidden'}`);
  assert.equal(await mainVisible(), visible);
}

// Saves the settings from the settings window's side and announces it, as the settings view does.
// The popup shown afresh over the demo's Slack thread, its evaluation in and Draft enabled.
async function showEvaluated() {
  // The badge on screen now is the last show's: the window may show before its reset lands.
  await popup.page.evaluate(() => {
    const badge = document.querySelector('.health-badge');
    if (badge) badge.dataset.shown = 'before';
  });
  if (await mainVisible()) {
    await hotkey();
    await waitVisible(false);
  }
  await hotkey();
  await waitVisible(true);
  await waitFor(() => document.querySelector('.health-badge:not([data-shown])'), null, 'the evaluation');
  await waitFor(() => !document.querySelector('.draft-btn').disabled, null, 'Draft enabled');
}

async function setConfig(patch) {
  const { page } = popup;
  const { token } = app;
  const loaded = (await invokeFromPage(page, 'settings', token, [{ id: 1, cmd: 'load_config', args: {} }])).find(
    (f) => f.kind === 'answer',
  );
  assert.equal(loaded.ok, true, loaded.error);
  const frames = await invokeFromPage(page, 'settings', token, [
    { id: 2, cmd: 'save_config', args: { config: { ...loaded.value, ...patch } } },
    { id: 3, cmd: 'fw:event.emit', args: { event: 'config-changed', payload: null } },
  ]);
  for (const f of frames.filter((f) => f.kind === 'answer')) assert.equal(f.ok, true, f.error);
}

// `bottom`: the scroll area scrolled to its end, where the reply and its verdict are.
async function shoot(name, { bottom = false } = {}) {
  await popup.page.evaluate((end) => {
    document.getAnimations().forEach((a) => a.finish());
    const area = document.querySelector('.popup-scroll');
    area.scrollTop = end ? area.scrollHeight : 0;
  }, bottom);
  await popup.page.screenshot({ path: join(k_artifacts, `popup-${name}.png`) });
}

// Where the first line of the reply's text is, once the scroll area has come to rest, beside the
// area's visible part and the window's.
const firstReplyLine = () =>
  popup.page.evaluate(async () => {
    const area = document.querySelector('.popup-scroll');
    for (let still = 0, last = -1, frames = 0; still < 3 && frames < 600; frames++) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      still = area.scrollTop === last ? still + 1 : 0;
      last = area.scrollTop;
    }
    const line = document.createRange();
    const text = document.querySelector('.output-text').firstChild;
    line.setStart(text, 0);
    line.setEnd(text, 1);
    const { top, bottom } = line.getBoundingClientRect();
    const view = area.getBoundingClientRect();
    return {
      top,
      bottom,
      areaTop: view.top,
      areaBottom: view.bottom,
      windowHeight: innerHeight,
      scrollTop: area.scrollTop,
    };
  });

test('hotkey → whole thread → streamed evaluation → draft and verdict → insert into Slack', async () => {
  // Before any show nothing is detected: the picker offers the chat apps (the Simulator not).
  await waitFor(() => document.querySelectorAll('.picker-btn').length >= 3, null, 'the source picker');
  const apps = await popup.page.evaluate(() => [...document.querySelectorAll('.picker-btn')].map((b) => b.textContent));
  assert.deepEqual(apps.slice(0, 3), ['Slack', 'Zalo', 'WhatsApp']);
  assert.ok(!apps.includes('Simulator'), apps.join(', '));
  assert.equal(await text('.picker-text'), `App not detected — focus ${apps.join(' or ')} then press the hotkey again`);
  await shoot('dark-en-picker');
  await hotkey();
  await waitVisible(true);
  await waitFor(
    (n) => document.querySelector('.scope-text')?.textContent?.includes(`· ${n} msgs`),
    k_thread_size,
    'the whole thread',
  );
  assert.equal(await text('.scope-text'), `📌 design-review · Thread · ${k_thread_size} msgs`);
  const seen = await popup.page.evaluate(() => window.__seen);
  assert.ok(seen.coverage.length > 1, JSON.stringify(seen.coverage));
  for (const line of seen.coverage) assert.match(line, new RegExp(`^ℹ️ Reading \\d+/${k_thread_size}…$`));

  await waitFor(() => document.querySelector('.health-badge'), null, 'the finished evaluation');
  const streamed = (await popup.page.evaluate(() => window.__seen.streaming)).filter((t) => t !== '');
  assert.ok(streamed.length > 1, 'the evaluation did not stream');
  assert.ok(streamed[0].length < streamed.at(-1).length);
  assert.match(await text('.analysis-grid'), /Core question.*Can Minh post the final English onboarding copy/);
  assert.equal(await text('.health-badge'), '⚠️ Needs attention — One request is still open');
  // The evaluation was asked for the whole thread, in the conversation's language.
  const log = await fake.log();
  const chats = log.requests.filter((r) => r.target === '/v1/chat/completions');
  assert.equal(chats.length, 1);
  const prompt = JSON.parse(chats[0].body)
    .messages.map((m) => m.content)
    .join('\n');
  assert.match(prompt, /Sara Okafor/);
  assert.match(prompt, /Reply ONLY in English/);
  await shoot('dark-en-analysis');

  await popup.page.click('.draft-btn');
  await waitFor(() => document.querySelector('.verdict'), null, 'the verdict pill');
  assert.equal(await text('.verdict'), `✓ ${k_verdict}`);
  assert.equal(await text('.output-text'), k_options[0]);
  // The reply sits below the fold of the 640 × 620 window: the run brought it into sight.
  const line = await firstReplyLine();
  assert.ok(line.scrollTop > 0, JSON.stringify(line));
  assert.ok(
    line.top >= line.areaTop && line.bottom <= line.areaBottom && line.bottom <= line.windowHeight,
    JSON.stringify(line),
  );
  await popup.page.screenshot({ path: join(k_artifacts, 'popup-dark-en-draft-arrived.png') });
  const tabs = await popup.page.$$eval('.segmented button', (b) =>
    // What is drawn: the selected tab also holds its spoken words, for the screen reader only.
    b.map((x) => [(x.querySelector('[aria-hidden="true"]') ?? x).textContent, x.getAttribute('aria-selected')]),
  );
  assert.deepEqual(tabs, [
    ['Concise', 'true'],
    ['Detailed', 'false'],
    ['Clarifying', 'false'],
  ]);
  const judged = JSON.parse((await fake.log()).requests.filter((r) => r.target === '/v1/chat/completions')[2].body);
  assert.ok(
    judged.messages.some((m) => m.content.includes(k_options[0])),
    'the verdict did not judge the first option',
  );
  await shoot('dark-en-draft', { bottom: true });

  await setConfig({ theme: 'light' });
  await waitFor(() => document.documentElement.dataset.theme === 'light', null, 'the light theme');
  await shoot('light-en-draft', { bottom: true });
  await setConfig({ theme: 'dark', language: 'vi' });
  await waitFor(
    () => document.documentElement.lang === 'vi' && document.querySelector('.pane-title')?.textContent === 'Phân tích',
    null,
    'Vietnamese',
  );
  assert.equal(await text('.insert-btn'), '↩ Chèn');
  await shoot('dark-vi-draft', { bottom: true });
  await setConfig({ theme: 'light' });
  await waitFor(() => document.documentElement.dataset.theme === 'light', null, 'the light theme');
  await shoot('light-vi-draft', { bottom: true });
  // The browser page behind the panel is the canvas colour, not white.
  const background = await popup.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgb(233, 236, 242)');
  // Two languages in scripts of their own, whose letters need their fonts.
  for (const [theme, language, title, insert] of [
    ['dark', 'th', 'การวิเคราะห์', '↩ แทรก'],
    ['light', 'hi', 'विश्लेषण', '↩ डालें'],
  ]) {
    await setConfig({ theme, language });
    await waitFor(
      ([l, t]) => document.documentElement.lang === l && document.querySelector('.pane-title')?.textContent === t,
      [language, title],
      language,
    );
    assert.equal(await text('.insert-btn'), insert);
    await shoot(`${theme}-${language}-draft`, { bottom: true });
  }

  await setConfig({ theme: 'dark', language: 'en' });
  await waitFor(() => document.documentElement.lang === 'en', null, 'English again');

  // A summary, then a rewrite of it in the tone the user names, judged again.
  await popup.page.click('.chip-btn[data-action="summarize"]');
  await waitFor(
    () => document.querySelectorAll('.summary-label').length === 4 && !document.querySelector('.output-pane .cursor'),
    null,
    'the summary',
  );
  assert.deepEqual(await popup.page.$$eval('.summary-label', (l) => l.map((x) => x.textContent)), [
    'Topic',
    'Who said what',
    'Decision',
    'Outcomes',
  ]);
  assert.equal(await text('.output-pane .pane-title'), 'Summary');
  assert.equal(await popup.page.$eval('.insert-btn', (b) => b.disabled), true);
  await shoot('dark-en-summary', { bottom: true });
  await popup.page.click('.chip-btn[data-action="rewrite"]');
  // The field takes the focus once it is drawn; keys typed before that go to the page.
  await waitFor(
    () => document.activeElement?.classList.contains('instruction-field'),
    null,
    'the instruction field focused',
  );
  await popup.page.keyboard.type('formal');
  await popup.page.keyboard.press('Enter');
  await waitFor(() => document.querySelector('.verdict')?.dataset.kind === 'warn', null, 'the rewrite verdict');
  assert.equal(await text('.output-text'), k_rewrite);
  const rewrite = JSON.parse((await fake.log()).requests.filter((r) => r.target === '/v1/chat/completions')[4].body);
  const asked = rewrite.messages.map((m) => m.content).join('\n');
  assert.match(asked, /formal/);
  assert.match(asked, /Final onboarding copy before the 2 pm review/);
  await shoot('dark-en-rewrite', { bottom: true });

  await popup.page.keyboard.press('Control+Enter');
  await waitVisible(false);
  const { body } = await control(app, 'GET', 'desktop');
  assert.equal(body.state.fields['thread-box'], k_rewrite);
  assert.deepEqual(popup.errors, []);
});

test('showing the popup afresh during a run cancels it', async () => {
  const slow = 'Status: ' + Array.from({ length: 60 }, (_, i) => `slow${i}`).join(' ');
  await fake.script(
    script({ stream: { pieces: pieces(slow, 1), style: 'full', delayMs: 150 } }, stream('Status: the second look')),
  );
  const earlier = (await fake.log()).requests.length;
  await hotkey();
  await waitVisible(true);
  await waitFor(
    () => /slow\d/.test(document.querySelector('.analysis-grid')?.textContent ?? ''),
    null,
    'the slow evaluation',
  );
  // The popup is shown and focused, so the next press hides it and the one after shows it afresh.
  await hotkey();
  await waitVisible(false);
  await hotkey();
  await waitVisible(true);
  await waitFor(
    () => /StatusThe second look$/.test(document.querySelector('.analysis-grid')?.textContent ?? ''),
    null,
    'the second evaluation',
  );
  const log = await fake.log();
  const chats = log.requests.slice(earlier).filter((r) => r.target === '/v1/chat/completions');
  assert.equal(chats.length, 2);
  assert.ok(log.closes.includes(chats[0].connection), 'the first run was not abandoned');
  const shown = await text('.analysis-grid');
  assert.doesNotMatch(shown, /slow/);
  assert.deepEqual(popup.errors, []);
});

// A loopback port on which nothing listens.
function closedPort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

test('a refused connection shows the mapped text with Open Settings and Retry', async () => {
  await setConfig({ endpoint: `http://127.0.0.1:${await closedPort()}` });
  await popup.page.keyboard.press('Escape');
  await waitVisible(false);
  await hotkey();
  await waitVisible(true);
  const mapped = 'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)';
  await waitFor((m) => document.querySelector('.note.err')?.textContent?.includes(m), mapped, 'the mapped error');
  // A failed evaluation still lets the user draft; the failed draft can be retried.
  await waitFor(() => !document.querySelector('.draft-btn').disabled, null, 'Draft enabled');
  await popup.page.click('.draft-btn');
  await waitFor(() => document.querySelectorAll('.note.err button').length === 2, null, 'Open Settings and Retry');
  const buttons = await popup.page.$$eval('.note.err button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(buttons, ['Open Settings', 'Retry']);
  assert.ok((await text('.note.err')).startsWith(`⚠️ ${mapped}`));
  await shoot('dark-en-refused', { bottom: true });

  await popup.page.click('.note.err button:last-child');
  await waitFor(
    () => document.querySelector('.run-btn')?.textContent === '⟳' && document.querySelector('.note.err button'),
    null,
    'the retried run',
  );
  await popup.page.click('.note.err button:first-child');
  // The settings window takes the focus, so the popup hides on its blur.
  await waitVisible(false);
  assert.equal((await control(app, 'GET', 'windows')).body.settings.visible, true);
  assert.deepEqual(popup.errors, []);
});

test('an endpoint typed with /v1 in the settings lists the models, and a draft arrives through it', async () => {
  await fake.script(script(stream(k_evaluation), stream(k_draft), stream(k_verdict)));
  const earlier = (await fake.log()).requests.length;
  const { page, errors } = await windowPage(browser, app, 'settings', '.settings h1');
  const endpoint = page.locator('.field-row', { hasText: /^Endpoint/ }).locator('input');
  const test = page.getByRole('button', { name: 'Test Connection', exact: true });
  // A wrong path says why beside the status.
  await endpoint.fill(`${fake.url}/api`);
  await test.click();
  await page.getByText('HTTP 404 Not Found', { exact: true }).waitFor({ timeout: k_wait_ms });
  assert.equal(await page.locator('.settings-status').textContent(), '○ Disconnected');
  await page.screenshot({ path: join(k_artifacts, 'settings-dark-en-reason.png') });
  const typed = `${fake.url}/v1/`;
  await endpoint.fill(typed);
  await test.click();
  await page.getByText('● Connected').waitFor({ timeout: k_wait_ms });
  assert.deepEqual(
    await page
      .locator('.field-row', { hasText: /^Model/ })
      .locator('option')
      .allTextContents(),
    ['llama'],
  );
  assert.equal(await page.locator('.settings-status-reason').count(), 0);
  await page.getByRole('button', { name: 'Done', exact: true }).click();
  // Stored as typed.
  await until(k_wait_ms, 'the saved endpoint', () => readSettingsFile(app, 'config.json')?.endpoint === typed);
  await page.close();

  await showEvaluated();
  await popup.page.click('.draft-btn');
  await waitFor(() => document.querySelector('.verdict'), null, 'the verdict pill');
  assert.equal(await text('.output-text'), k_options[0]);
  const targets = (await fake.log()).requests.slice(earlier).map((r) => `${r.method} ${r.target}`);
  assert.ok(targets.includes('GET /v1/models'), JSON.stringify(targets));
  assert.equal(targets.filter((t) => t === 'POST /v1/chat/completions').length, 3, JSON.stringify(targets));
  assert.ok(
    targets.every((t) => !t.includes('/v1/v1')),
    JSON.stringify(targets),
  );
  assert.deepEqual(errors, []);
  assert.deepEqual(popup.errors, []);
});

// A draft's stream as the server sends it, one chunk per event, then the connection reset.
function resetAfter(text, chunks) {
  const steps = pieces(text, 2)
    .slice(0, chunks)
    .map((p) => ({ data: `data: ${JSON.stringify({ choices: [{ delta: { content: p } }] })}\n\n`, delayMs: 10 }));
  assert.equal(steps.length, chunks);
  return { framing: 'chunked', ending: 'reset', steps };
}

test('a draft cut by a connection reset in its first option cannot be inserted, by the button or by Ctrl+Enter', async () => {
  await fake.script(script(stream(k_evaluation), resetAfter(k_draft, 2), stream(k_draft), stream(k_verdict)));
  await showEvaluated();
  await popup.page.click('.draft-btn');
  await waitFor(
    () => document.querySelector('.note.err') && document.querySelector('.run-btn')?.textContent === '⟳',
    null,
    'the failed draft',
  );
  assert.match(await text('.note.err'), /^⚠️ stream error: .*reset/i);
  // No option was finished: nothing of the cut text is shown, its markers least of all.
  assert.equal(await popup.page.locator('.output-text').count(), 0);
  assert.doesNotMatch(await popup.page.evaluate(() => document.body.innerText), /OPTION|Here is/);
  assert.equal(await popup.page.$eval('.insert-btn', (b) => b.disabled), true);
  assert.equal(await popup.page.$$eval('.segmented button', (b) => b.length), 0);
  for (const [theme, language] of [
    ['dark', 'en'],
    ['light', 'en'],
    ['dark', 'de'],
  ]) {
    await setConfig({ theme, language });
    await waitFor(
      ([t, l]) => document.documentElement.dataset.theme === t && document.documentElement.lang === l,
      [theme, language],
      `${theme} ${language}`,
    );
    await shoot(`${theme}-${language}-reset-draft`, { bottom: true });
  }
  await setConfig({ theme: 'dark', language: 'en' });
  await waitFor(() => document.documentElement.lang === 'en', null, 'English again');

  // Ctrl+Enter does nothing to the desktop; the Ctrl+R after it drafts again, and that reply
  // can be inserted.
  const box = (await control(app, 'GET', 'desktop')).body.state.fields['thread-box'];
  assert.equal((await control(app, 'POST', 'desktop', { mark: 'ctrl-enter' })).status, 200);
  await popup.page.keyboard.press('Control+Enter');
  await popup.page.keyboard.press('Control+r');
  await waitFor(() => document.querySelector('.verdict'), null, 'the second draft and its verdict');
  assert.equal(await mainVisible(), true);
  const after = (await control(app, 'GET', 'desktop')).body;
  assert.equal(after.state.fields['thread-box'], box);
  const mark = after.journal.findIndex((e) => e.ev === 'mark' && e.label === 'ctrl-enter');
  assert.ok(mark >= 0, JSON.stringify(after.journal.slice(-3)));
  assert.deepEqual(after.journal.slice(mark + 1), []);
  assert.equal(await popup.page.$eval('.insert-btn', (b) => b.disabled), false);
  await popup.page.keyboard.press('Control+Enter');
  await waitVisible(false);
  assert.equal((await control(app, 'GET', 'desktop')).body.state.fields['thread-box'], k_options[0]);
  assert.deepEqual(popup.errors, []);
});

// Streams that carry no text: a finish reason alone, and a reasoning model's thoughts cut by its
// token limit. Each fails its run with the finish reason named.
const chunk = (choice) => ({ data: `data: ${JSON.stringify({ choices: [choice] })}\n\n` });
const k_no_text = [
  {
    name: 'a finish reason alone',
    reply: { steps: [chunk({ delta: {}, finish_reason: 'stop' }), { data: 'data: [DONE]\n\n' }] },
    note: '⚠️ stream error: the server sent no text (finish reason "stop")',
  },
  {
    name: 'reasoning cut by the token limit',
    reply: {
      steps: [
        chunk({ delta: { reasoning_content: 'The user wants the final copy, so first I' } }),
        chunk({ delta: { reasoning_content: ' should look at who asked' } }),
        chunk({ delta: {}, finish_reason: 'length' }),
        { data: 'data: [DONE]\n\n' },
      ],
    },
    note: '⚠️ stream error: the token limit was reached before any answer (finish reason "length")',
  },
];

// What starts each action once the popup is evaluated; the replies it needs before the empty one.
// A fresh show that runs `action`'s first step: the evaluation comes with the show itself, every
// other action needs one evaluated.
async function showFor(action) {
  if (action !== 'evaluate') return showEvaluated();
  if (await mainVisible()) {
    await hotkey();
    await waitVisible(false);
  }
  await hotkey();
  await waitVisible(true);
}

const k_actions = {
  evaluate: { before: [], run: async () => {} },
  draft: { before: [stream(k_evaluation)], run: () => popup.page.click('.draft-btn') },
  summarize: { before: [stream(k_evaluation)], run: () => popup.page.click('.chip-btn[data-action="summarize"]') },
  rewrite: {
    before: [stream(k_evaluation), stream(k_summary)],
    run: async () => {
      await popup.page.click('.chip-btn[data-action="summarize"]');
      await waitFor(
        () => document.querySelector('.run-btn')?.textContent === '⟳' && document.querySelector('.output-wrap'),
        null,
        'the summary',
      );
      await popup.page.click('.chip-btn[data-action="rewrite"]');
      await popup.page.fill('.instruction-field', 'shorter');
      await popup.page.press('.instruction-field', 'Enter');
    },
  },
};

test('a reply with no text fails every action with its reason, and nothing can be inserted', async () => {
  for (const form of k_no_text) {
    for (const [action, { before, run }] of Object.entries(k_actions)) {
      const what = `${action}, ${form.name}`;
      await fake.script(script(...before, form.reply));
      await showFor(action);
      await run();
      // The note of this run, not one left from the last.
      await waitFor(
        (note) =>
          document.querySelector('.note.err')?.textContent.startsWith(note) &&
          document.querySelector('.run-btn')?.textContent === '⟳',
        form.note,
        what,
      );
      assert.equal(await popup.page.$eval('.insert-btn', (b) => b.disabled), true, what);
      // Offered again as after any failure: a new read and evaluation, or the run again.
      const again = action === 'evaluate' ? '.read-btn' : '.run-btn';
      assert.equal(await popup.page.$eval(again, (b) => b.disabled), false, what);
      if (action === 'evaluate') assert.equal(await popup.page.locator('.health-badge').count(), 0, what);
      if (action === 'draft') assert.equal(await popup.page.locator('.verdict').count(), 0, what);
    }
  }
  await shoot('no-text', { bottom: true });
  assert.deepEqual(popup.errors, []);
});

// A server that closes the connection inside its reply's head: the note says where the head
// ended, like a refused connection's, and shows no status that never came.
test('a reply head cut short says where it ended', async () => {
  await fake.script(script({ raw: true, steps: [{ data: 'HTTP/1.1 200 OK\r\nContent-Ty' }] }));
  if (await mainVisible()) {
    await hotkey();
    await waitVisible(false);
  }
  await hotkey();
  await waitVisible(true);
  const reason = "the connection closed before the reply's headers ended (after the status line 200 OK)";
  await waitFor((r) => document.querySelector('.note.err')?.textContent.includes(r), reason, 'the cut head');
  const note = await text('.note.err');
  assert.ok(note.startsWith('⚠️ request failed: POST http://127.0.0.1:'), note);
  assert.doesNotMatch(note, /HTTP 000/);
  await shoot('dark-en-cut-head', { bottom: true });
  assert.deepEqual(popup.errors, []);
});

// A summary of about `bytes` in labelled sections of 80-character lines, ending in its own mark.
function longSummary(bytes) {
  const lines = ['Topic: a long thread', 'Who said what:'];
  let size = 40;
  for (let i = 0; size < bytes - 100; i++) {
    const line = `- line ${i}: ${'word '.repeat(14)}`.slice(0, 80);
    lines.push(line);
    size += line.length + 1;
  }
  lines.push('Outcomes: LASTLINEOFTHESUMMARY');
  return lines.join('\n');
}

test('a 1 MiB summary streams with the page answering, stops at once, and arrives whole', async () => {
  const summary = longSummary(1024 * 1024 - 1024);
  const fast = { stream: { pieces: pieces(summary, 40), style: 'plain', delayMs: 1 } };
  await fake.script(script(stream(k_evaluation), fast, fast));
  await showEvaluated();
  const shown = () => popup.page.evaluate(() => document.querySelector('.output-wrap')?.textContent.length ?? 0);

  // Stopped partway: the page answers while the text streams, and ■ ends the run before the
  // server has sent it all.
  await popup.page.click('.chip-btn[data-action="summarize"]');
  await waitFor(
    () => (document.querySelector('.output-wrap')?.textContent.length ?? 0) > 100_000,
    null,
    'the first 100 KB',
  );
  assert.equal(await popup.page.$eval('.run-btn', (b) => b.textContent), '■');
  for (let i = 0; i < 3; ++i)
    assert.equal(
      await within(
        popup.page.evaluate(() => 1 + 1),
        'the page to answer',
      ),
      2,
    );
  await popup.page.click('.run-btn');
  await waitFor(() => document.querySelector('.run-btn')?.textContent === '⟳', null, 'the stopped run');
  const stoppedAt = await shown();
  assert.ok(stoppedAt < summary.length * 0.9, `${stoppedAt} of ${summary.length} were shown before the stop`);
  assert.equal(await popup.page.locator('.output-wrap :text("LASTLINEOFTHESUMMARY")').count(), 0);

  // Again, to its end: every line is on screen.
  await popup.page.click('.chip-btn[data-action="summarize"]');
  await waitFor(
    () =>
      document.querySelector('.run-btn')?.textContent === '⟳' &&
      document.querySelector('.output-wrap')?.textContent.includes('LASTLINEOFTHESUMMARY'),
    null,
    'the whole summary',
  );
  const drawn = await popup.page.evaluate(() => document.querySelector('.output-wrap').innerText);
  const items = summary.split('\n').filter((line) => line.startsWith('- '));
  for (const line of items.filter((_, i) => i % 997 === 0 || i === items.length - 1)) {
    assert.ok(drawn.includes(line.slice(2).trim()), `not on screen: ${line}`);
  }
  assert.equal(await popup.page.locator('.note.err').count(), 0);
  await shoot('long-summary', { bottom: true });
  assert.deepEqual(popup.errors, []);
});

// `n` lines of about 80 characters, each starting with `lead` and its number.
const longLines = (lead, n) => Array.from({ length: n }, (_, i) => `${lead} ${i}: ${'word '.repeat(14)}`.slice(0, 80));

// A reply cut short as the server sends it: one event per few words with neither a finish reason
// nor [DONE], then the body ends as `ending` says ("normal": the server ended it early).
function cutStream(lines, ending) {
  const event = (p) => `data: ${JSON.stringify({ choices: [{ delta: { content: p } }] })}\n\n`;
  const steps = pieces(lines.join('\n'), 6).map((p) => ({ data: event(p) }));
  return { framing: 'chunked', ending, steps };
}

// A reply streamed fast past the 1 MiB cap on a reply, `head` its first lines.
function pastTheCap(lead, head = []) {
  const text = [...head, ...longLines(lead, 14_000)].join('\n');
  assert.ok(text.length > 1024 * 1024);
  return { stream: { pieces: pieces(text, 40), style: 'plain', delayMs: 1 } };
}

const k_ended_early = /^⚠️ stream error: the server ended the reply early$/;
const k_past_the_cap = /^⚠️ stream error: reply longer than 1048576 bytes$/;
const k_reply_lines = {
  first: '.output-text .text-block',
  last: '.output-text .text-block:last-child',
};
const k_summary_lines = {
  first: '.summary-body .text-block',
  last: '.summary-section:last-child .text-block:last-child',
};
// Each action failed after more text than the popup shows at once; `first` is the element whose
// first line the user reads, `last` the one holding the text's last line.
const k_cut_runs = [
  {
    action: 'evaluate',
    reply: cutStream(['Status: Linh waits', ...longLines('Key context', 40)], 'normal'),
    note: k_ended_early,
    first: '.analysis-grid > *',
    last: '.analysis-grid > :last-child',
  },
  {
    // Two long options, then a third past the cap: the two finished ones are the drafts.
    action: 'draft',
    reply: pastTheCap('a very long reply', [
      'OPTION:concise|',
      ...longLines('the first option', 40),
      'OPTION:detailed|',
      ...longLines('the second option', 40),
      'OPTION:clarifying|',
    ]),
    note: k_past_the_cap,
    ...k_reply_lines,
  },
  {
    action: 'summarize',
    reply: cutStream(['Topic: a thread', 'Who said what:', ...longLines('- line', 40)], 'normal'),
    note: k_ended_early,
    ...k_summary_lines,
  },
  {
    action: 'summarize',
    reply: pastTheCap('- summary line'),
    note: k_past_the_cap,
    ...k_summary_lines,
  },
  {
    action: 'rewrite',
    reply: cutStream(longLines('Dear Linh, the copy', 40), 'reset'),
    note: /^⚠️ stream error: .*reset/i,
    ...k_reply_lines,
  },
];

// Where the note, the scroll area's visible part and the first line of `first` are, once the
// area has come to rest; `end` scrolls the area to its end first and measures the last line of
// `last` instead.
const noteAndText = (selector, end = false) =>
  popup.page.evaluate(
    async ({ selector, end }) => {
      const area = document.querySelector('.popup-scroll');
      if (end) area.scrollTop = area.scrollHeight;
      for (let still = 0, last = -1, frames = 0; still < 3 && frames < 600; frames++) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        still = area.scrollTop === last ? still + 1 : 0;
        last = area.scrollTop;
      }
      // A waiting label pulses for ever: only the animations that end are finished.
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .forEach((a) => a.finish());
      const holder = document.querySelector(selector);
      const texts = document.createTreeWalker(holder, NodeFilter.SHOW_TEXT);
      let node = texts.nextNode();
      if (end) for (let next = node; next; next = texts.nextNode()) node = next;
      const line = document.createRange();
      const at = end ? node.length - 1 : 0;
      line.setStart(node, at);
      line.setEnd(node, at + 1);
      const box = (r) => ({ top: r.top, bottom: r.bottom, height: r.height });
      const note = document.querySelector('.note-section');
      return {
        note: box(note.getBoundingClientRect()),
        // The note's own words, without its buttons.
        text: [...note.querySelector('.note').childNodes]
          .filter((n) => !n.classList?.contains('note-buttons'))
          .map((n) => n.textContent)
          .join(''),
        line: box(line.getBoundingClientRect()),
        view: box(area.getBoundingClientRect()),
        windowHeight: innerHeight,
        scrolled: area.scrollTop,
        scrollable: area.scrollHeight - area.clientHeight,
      };
    },
    { selector, end },
  );

// The note is inside the window and the scroll area's visible part, takes a small part of it,
// and the line measured shows above it.
function assertInSight(got, what) {
  const info = `${what}: ${JSON.stringify(got)}`;
  assert.ok(got.note.top >= got.view.top && got.note.bottom <= got.view.bottom + 0.5, info);
  assert.ok(got.note.bottom <= got.windowHeight, info);
  assert.ok(got.note.height <= got.view.height / 3, info);
  assert.ok(got.line.top >= got.view.top && got.line.bottom <= got.note.top + 0.5, info);
}

// Waits until the run has ended with a note whose own words match `note`: this run's, not the last.
const untilNote = (note, what) =>
  waitFor(
    (source) => {
      const note = document.querySelector('.note-section .note.err');
      const words = [...(note?.childNodes ?? [])]
        .filter((n) => !n.classList?.contains('note-buttons'))
        .map((n) => n.textContent)
        .join('');
      const idle = document.querySelector('.run-btn')?.textContent === '⟳';
      return idle && new RegExp(source, 'i').test(words);
    },
    note.source,
    what,
  );

const insertDisabled = () => popup.page.$eval('.insert-btn', (b) => b.disabled);

test('a run failed after some text shows its note in sight, in every action', async () => {
  for (const [i, { action, reply, note, first, last }] of k_cut_runs.entries()) {
    const { before, run } = k_actions[action];
    const what = `${action} #${i}`;
    await fake.script(script(...before, reply));
    await showFor(action);
    await run();
    await untilNote(note, what);
    // Where the run left the area: the note is in sight without a scroll, its text as it was.
    const shown = await noteAndText(first);
    assert.match(shown.text, note, what);
    const overflows = shown.scrollable > shown.view.height;
    assert.ok(overflows, `${what}: the text fits the area: ${JSON.stringify(shown)}`);
    assertInSight(shown, what);
    await popup.page.screenshot({ path: join(k_artifacts, `popup-cut-${action}-${i}.png`) });
    // At the end of the text its last line shows above the note.
    const end = await noteAndText(last, true);
    assert.ok(end.scrolled > 0, what);
    assertInSight(end, `${what}, at the end`);
    // What a failed draft finished can be inserted; nothing else a failed run left can.
    if (action !== 'evaluate') assert.equal(await insertDisabled(), action !== 'draft', what);
  }

  // In the other theme and in other languages, where the summary cut short left it.
  await fake.script(script(stream(k_evaluation), k_cut_runs[2].reply));
  await showEvaluated();
  await k_actions.summarize.run();
  await untilNote(k_ended_early, 'the cut summary');
  const looks = [
    ['light', 'en', 'Summary'],
    ['dark', 'de', 'Zusammenfassung'],
    ['light', 'vi', 'Tóm tắt'],
  ];
  for (const [theme, language, title] of looks) {
    await setConfig({ theme, language });
    await waitFor(
      ([t, s]) =>
        document.documentElement.dataset.theme === t &&
        document.querySelector('.output-pane .pane-title')?.textContent === s,
      [theme, title],
      `${theme} ${language}`,
    );
    const shown = await noteAndText(k_cut_runs[2].first);
    assert.match(shown.text, k_ended_early, language);
    assertInSight(shown, `${theme} ${language}`);
    const file = `popup-cut-summary-${theme}-${language}.png`;
    await popup.page.screenshot({ path: join(k_artifacts, file) });
  }
  await setConfig({ theme: 'dark', language: 'en' });
  await waitFor(() => document.documentElement.lang === 'en', null, 'English again');
  assert.deepEqual(popup.errors, []);
});

// A link of 172 characters whose last 140 hold no break opportunity.
const k_link_token = 'a1B2c3D4e5'.repeat(14);
const k_link = `https://files.example.com/share/${k_link_token}`;

test('a long unbroken link wraps in the evaluation, a draft, a summary, a rewrite', async () => {
  const evaluation = demoEvaluation()
    .replace('in Figma;', `in Figma at ${k_link};`)
    .replace('joins remotely', `shared ${k_link}`);
  const draft = k_draft.replace('posting it now.', `posting it at ${k_link} now.`);
  const summary = k_summary.replace('- Linh: asked', `- Linh: shared ${k_link} and asked`);
  const rewrite = `Dear Linh, the final English copy is at ${k_link} for the review.`;
  const replies = [evaluation, draft, k_verdict, summary, rewrite, k_rewrite_verdict];
  await fake.script(script(...replies.map((r) => stream(r))));
  const wraps = async (what) => {
    const areas = '.popup, .popup-scroll, .pane';
    assert.deepEqual(await sidewaysOverflow(popup.page, areas, k_link_token), [], what);
  };
  await showEvaluated();
  await waitFor(
    (t) => document.querySelector('.analysis-grid')?.textContent.includes(t),
    k_link_token,
    'the evaluation with the link',
  );
  await wraps('the evaluation');
  await popup.page.click('.draft-btn');
  await waitFor(() => document.querySelector('.verdict'), null, 'the verdict pill');
  assert.ok((await text('.output-text')).includes(k_link));
  await wraps('the draft');
  await shoot('link-draft', { bottom: true });
  await k_actions.summarize.run();
  await waitFor(
    () =>
      document.querySelectorAll('.summary-label').length === 4 &&
      document.querySelector('.run-btn')?.textContent === '⟳',
    null,
    'the summary',
  );
  await wraps('the summary');
  await shoot('link-summary', { bottom: true });
  await popup.page.click('.chip-btn[data-action="rewrite"]');
  await popup.page.fill('.instruction-field', 'formal');
  await popup.page.press('.instruction-field', 'Enter');
  const judged = () => document.querySelector('.verdict')?.dataset.kind === 'warn';
  await waitFor(judged, null, 'the rewrite verdict');
  assert.equal(await text('.output-text'), rewrite);
  await wraps('the rewrite');
  for (const [theme, language] of [
    ['dark', 'en'],
    ['light', 'th'],
  ]) {
    await setConfig({ theme, language });
    const root = ([t, l]) => document.documentElement.dataset.theme === t && document.documentElement.lang === l;
    await waitFor(root, [theme, language], `${theme} ${language}`);
    await wraps(`the rewrite, ${theme} ${language}`);
    await shoot(`link-rewrite-${theme}-${language}`, { bottom: true });
  }
  await setConfig({ theme: 'dark', language: 'en' });
  await waitFor(() => document.documentElement.lang === 'en', null, 'English again');
  assert.deepEqual(popup.errors, []);
});
