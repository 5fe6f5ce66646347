// End-to-end: axe-core over the states a user reaches in every window — the wizard's steps; the
// popup idle, streaming, evaluated, with drafts and a verdict, a summary, a rewrite, a cut-off
// draft and a refused connection; settings; reminders with items, paused and empty; the logs.
// A serious or critical violation fails, colour contrast aside (the palette is fixed).
// Usage: node tests/e2e/axe.test.mjs build/morvik
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { control, demoEvaluation, k_popup_hotkey, launchBrowser, startFakeLlm, startMorvik } from './harness.mjs';
import { windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_demo = fileURLToPath(new URL('../../demo/desktop.json', import.meta.url));
const k_wait_ms = 60_000;
const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const k_axe = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const k_draft = ['Posting it now.', 'Here is the final English copy.', 'Only the changed steps?']
  .map((o, i) => `OPTION:${['concise', 'detailed', 'clarifying'][i]}|${o}`)
  .join('\n');
const reply = (text, over = {}) => ({ stream: { pieces: text.split(/(?<=\s)/), style: 'plain', delayMs: 5, ...over } });
const script = (...replies) => ({
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['llama', 'qwen'] }] },
    { method: 'POST', path: '/v1/chat/completions', replies },
  ],
});
const k_now = Math.floor(Date.now() / 1000);
const k_items = [
  { id: 1, description: 'Send the invoice', source: 'slack:#billing', assigner: 'Lan', deadline: 'today 5pm' },
  { id: 2, description: 'Call Minh', source: 'zalo:Minh', assigner: '', deadline: '' },
].map((i) => ({ ...i, detectedAt: k_now - 60, status: 'pending', deferredCount: 1 }));

let fake;
let browser;
const apps = [];

before(async () => {
  fake = await startFakeLlm(binary, script(reply(demoEvaluation())));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const app of apps) await app.stop();
  await fake?.stop();
});

async function start(config, files = {}) {
  const app = await startMorvik(binary, ['--scene', k_demo], { settings: { 'config.json': config, ...files } });
  apps.push(app);
  return app;
}

// The serious and critical violations on the page now, each named with `state`.
async function violations(page, state) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: k_axe });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, {
      rules: { 'color-contrast': { enabled: false } },
      resultTypes: ['violations'],
    });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found.map((f) => `${state}: ${f}`);
}

const until = (page, fn, arg, what) =>
  page.waitForFunction(fn, arg, { timeout: k_wait_ms, polling: 20 }).catch(async (e) => {
    const shown = await page.evaluate(() => document.body.innerText);
    throw new Error(`timed out waiting for ${what}: ${e.message}\n--- the page ---\n${shown}`);
  });

test('the wizard, step by step', async () => {
  const app = await start({ version: 2, onboarded: false, endpoint: fake.url, language: 'en' });
  const { page } = await windowPage(browser, app, 'main', '.onboard-layout');
  const found = [];
  const next = () => page.getByRole('button', { name: 'Next →' }).click();
  for (const step of ['welcome', 'install', 'connect']) {
    await until(page, (s) => document.querySelector(`.onboard-body[data-step="${s}"]`), step, step);
    found.push(...(await violations(page, step)));
    await next();
  }
  await page.getByText('Connection not tested yet').waitFor({ timeout: k_wait_ms });
  found.push(...(await violations(page, 'the untested-connection warning')));
  await page.getByRole('button', { name: 'Continue anyway' }).click();
  for (const step of ['permission', 'reminder']) {
    await until(page, (s) => document.querySelector(`.onboard-body[data-step="${s}"]`), step, step);
    found.push(...(await violations(page, step)));
    if (step === 'permission') await next();
  }
  assert.deepEqual(found, []);

  // The empty reminders window of this new user.
  const reminders = await windowPage(browser, app, 'reminder', '.reminder-list');
  assert.ok(await reminders.page.getByText('No action items right now.').isVisible());
  assert.deepEqual(await violations(reminders.page, 'reminders, empty'), []);
});

test('the popup in each state, and the other windows', async () => {
  const config = { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' };
  const app = await start(config, { 'action_items.json': k_items });
  const { page } = await windowPage(browser, app, 'main', '.picker-btn');
  const found = [...(await violations(page, 'popup idle'))];
  const run = async (replies, act, done, state) => {
    await fake.script(script(...replies));
    await act();
    await until(page, done, null, state);
    found.push(...(await violations(page, state)));
  };

  // The evaluation streams slowly enough to be looked at while it does.
  const slow = reply(demoEvaluation(), { delayMs: 150 });
  await fake.script(script(slow));
  await control(app, 'POST', 'hotkey', k_popup_hotkey);
  await until(page, () => document.querySelector('.analysis-pane .cursor'), null, 'the streaming evaluation');
  found.push(...(await violations(page, 'popup streaming')));
  await until(page, () => document.querySelector('.health-badge'), null, 'the evaluation');
  await until(page, () => !document.querySelector('.draft-btn').disabled, null, 'Draft enabled');
  found.push(...(await violations(page, 'popup evaluated')));

  await run(
    [reply(k_draft), reply('ON-POINT — answers it')],
    () => page.click('.draft-btn'),
    () => document.querySelector('.verdict'),
    'popup with three drafts and a verdict',
  );
  await run(
    [reply('Topic: The copy\nDecision: Ship it')],
    () => page.getByRole('button', { name: 'Summarize' }).click(),
    () => document.querySelector('.summary-label') && !document.querySelector('.output-pane .cursor'),
    'popup with a summary',
  );
  await run(
    [reply('Dear Linh, the copy follows.'), reply('PARTIAL — the copy is missing')],
    async () => {
      await page.getByRole('button', { name: 'Rewrite' }).click();
      await page.locator('.instruction-field').fill('formal');
      await page.keyboard.press('Enter');
    },
    () => document.querySelector('.verdict'),
    'popup with a rewrite',
  );
  await run(
    [{ stream: { pieces: ['OPTION:concise|Pos', 'ting'], style: 'plain', delayMs: 5 }, ending: 'reset' }],
    () => page.click('.draft-btn'),
    () => document.querySelector('.note.err') && document.querySelector('.draft-btn:not(:disabled)'),
    'popup with a cut-off draft',
  );
  // Nothing listens at the endpoint any more.
  await fake.stop();
  await page.keyboard.press('Control+r');
  await until(
    page,
    () => document.querySelector('.note.err')?.textContent.includes('AI backend not responding'),
    null,
    'the refused connection',
  );
  found.push(...(await violations(page, 'popup with a refused connection')));
  fake = await startFakeLlm(binary, script(reply(demoEvaluation())));

  const settings = await windowPage(browser, app, 'settings', '.settings h1');
  const hotkey = settings.page.locator('.field-row', { hasText: /^Hotkey/ }).getByRole('button');
  await hotkey.click();
  await settings.page.keyboard.press('KeyQ');
  await settings.page.getByText('A hotkey needs a modifier: hold ⌃', { exact: false }).waitFor({ timeout: k_wait_ms });
  found.push(...(await violations(settings.page, 'settings capturing')));
  await settings.page.keyboard.press('Escape');
  await settings.page.getByRole('button', { name: 'Test Connection' }).click();
  await settings.page.getByText('○ Disconnected').waitFor({ timeout: k_wait_ms });
  found.push(...(await violations(settings.page, 'settings after a test')));

  // No reminder setting in the record: reminders are off, and the window says they are paused.
  const reminders = await windowPage(browser, app, 'reminder', '.reminder-row');
  assert.ok(await reminders.page.getByText(/^Reminders are paused/).isVisible());
  found.push(...(await violations(reminders.page, 'reminders with items, paused')));
  const logs = await windowPage(browser, app, 'logs', '.logs-toolbar');
  found.push(...(await violations(logs.page, 'logs')));
  assert.deepEqual(found, []);
});
