// End-to-end: control routes that take long — reminder ticks whose analysis pass waits on the
// model, a change of the desktop's request cost while a read holds the desktop — leave every
// window's IPC answering. Usage: node tests/e2e/control_routes.test.mjs build/morvik
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  control,
  gotoWindow,
  invokeFromPage,
  launchBrowser,
  mentioningSlackScene,
  remindersOnSettings,
  startFakeLlm,
  startMorvik,
  until,
} from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
// The model takes this long to answer the pass; the test is done well before.
const k_model_wait_ms = 8000;
const k_script = {
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['qwen'] }] },
    {
      method: 'POST',
      path: '/v1/chat/completions',
      replies: [{ headerDelayMs: k_model_wait_ms, stream: { pieces: ['NONE'] } }],
    },
  ],
};

let fake;
let app;
let browser;
let page;
let dir;
let journal;

// Starts the control request, waits until `busy()` shows it is at work, then invokes from the
// settings window: the answer must come while the control request is still pending.
async function invokeWhile(start, busy = () => true) {
  let settled = false;
  const slow = start().finally(() => {
    settled = true;
  });
  await until(10_000, 'the slow route at work', busy);
  assert.equal(settled, false, 'the control request ended before the invoke');
  const frames = await invokeFromPage(page, 'settings', app.token, [{ id: 1, cmd: 'load_config', args: {} }]);
  const pendingAtAnswer = !settled;
  const answer = frames.find((f) => f.kind === 'answer' && f.id === 1);
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.equal(pendingAtAnswer, true, 'the invoke waited for the control request');
  return slow;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morvik-control-'));
  journal = join(dir, 'journal.jsonl');
  fake = await startFakeLlm(binary, k_script);
  app = await startMorvik(binary, ['--desktop-journal', journal], { settings: remindersOnSettings(fake.url) });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await gotoWindow(page, app, 'main');
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('reminder ticks whose pass waits on the model leave the windows answering', async () => {
  assert.equal((await control(app, 'POST', 'scene', mentioningSlackScene())).status, 200);
  const edge = await control(app, 'POST', 'reminder-ticks', { count: 6 });
  assert.equal(edge.body.buffered, 1, JSON.stringify(edge.body));

  const asksModel = async () => (await fake.log()).requests.some((r) => r.target === '/v1/chat/completions');
  const slow = await invokeWhile(() => control(app, 'POST', 'reminder-ticks', { count: 300 }), asksModel);
  const pass = await slow;
  assert.equal(pass.status, 200, JSON.stringify(pass.body));
  assert.ok(pass.body.passes >= 1, JSON.stringify(pass.body));
});

test('a new request cost waits for the read in flight, and the windows keep answering', async () => {
  // Each request into Slack costs 4 s of real time, one at a time.
  const scene = mentioningSlackScene({ clock: { mode: 'real', scale: 4 }, roundTripMicros: 1_000_000 });
  assert.equal((await control(app, 'POST', 'scene', scene)).status, 200);
  assert.equal((await control(app, 'POST', 'desktop', { mark: 'read' })).status, 200);

  // From the logs window: the main page keeps its own connection.
  const reading = invokeFromPage(page, 'logs', app.token, [
    { id: 1, cmd: 'read_conversation', args: { app: 'slack', scope: 'auto' } },
  ]);
  // The first request has been answered: the read now holds the desktop for the next one.
  const readStarted = () => {
    if (!existsSync(journal)) return false;
    const lines = readFileSync(journal, 'utf8')
      .trim()
      .split('\n')
      .map((l) => JSON.parse(l));
    const mark = lines.findLastIndex((l) => l.ev === 'mark' && l.label === 'read');
    return mark >= 0 && lines.slice(mark).some((l) => l.ev === 'set' && l.attr === 'AXManualAccessibility');
  };
  await until(10_000, 'the read at work', readStarted);
  const slow = await invokeWhile(() => control(app, 'POST', 'desktop', { roundTripMicros: 0 }));
  const changed = await slow;
  assert.equal(changed.status, 200, JSON.stringify(changed.body));
  assert.ok(changed.body.roundTrips >= 1, JSON.stringify(changed.body));
  const frames = await reading;
  const answer = frames.find((f) => f.kind === 'answer' && f.id === 1);
  assert.equal(answer.ok, true, JSON.stringify(answer));
});
