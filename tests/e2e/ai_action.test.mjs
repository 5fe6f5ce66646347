// End-to-end: ai_health and a streamed ai_action from the main page, against the fake model
// server. Usage: node tests/e2e/ai_action.test.mjs build/morvik (fake-llm is taken from the
// same folder).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { evaluationArgs, gotoWindow, invokeFromPage, launchBrowser, startFakeLlm, startMorvik } from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_pieces = ['OPTION:', 'concise|', 'Sounds ', 'good, ', 'Friday ', 'works.'];
const k_script = {
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['llama', 'qwen'] }] },
    {
      method: 'POST',
      path: '/v1/chat/completions',
      replies: [{ stream: { pieces: k_pieces, style: 'full', delayMs: 15 } }],
    },
  ],
};

let fake;
let app;
let browser;

before(async () => {
  fake = await startFakeLlm(binary, k_script);
  app = await startMorvik(binary);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
});

// The main page, its window label (from its own URL) and the pages' token (from the launch file).
async function mainPage() {
  const page = await browser.context.newPage();
  const res = await gotoWindow(page, app, 'main');
  assert.equal(res.status(), 200);
  return { page, label: new URL(page.url()).searchParams.get('window'), token: app.token };
}

function answerOf(frames, id) {
  return frames.find((f) => f.kind === 'answer' && f.id === id);
}

test('ai_health lists the models of the local server', async () => {
  const { page, label, token } = await mainPage();
  const frames = await invokeFromPage(page, label, token, [
    { id: 1, cmd: 'ai_health', args: { endpoint: `${fake.url}/` } },
  ]);
  assert.deepEqual(answerOf(frames, 1), {
    kind: 'answer',
    id: 1,
    ok: true,
    value: { connected: true, models: ['llama', 'qwen'], error: null },
  });
  await page.close();
});

test('ai_action "evaluate" streams its chunks in order, all before the answer', async () => {
  const { page, label, token } = await mainPage();
  const begun = await invokeFromPage(page, label, token, [{ id: 1, cmd: 'begin_generation', args: {} }]);
  const generation = answerOf(begun, 1).value;
  assert.equal(typeof generation, 'number');
  const frames = await invokeFromPage(page, label, token, [
    {
      id: 2,
      cmd: 'ai_action',
      args: evaluationArgs(fake.url, 7, generation),
    },
  ]);
  const answerAt = frames.findIndex((f) => f.kind === 'answer' && f.id === 2);
  assert.deepEqual(frames[answerAt], { kind: 'answer', id: 2, ok: true, value: k_pieces.join('') });
  const chunks = frames.filter((f) => f.kind === 'channel');
  assert.deepEqual(
    chunks,
    k_pieces.map((message, index) => ({ kind: 'channel', channel: 7, index, message })),
  );
  assert.ok(
    frames.slice(answerAt + 1).every((f) => f.kind !== 'channel'),
    'a chunk came after the answer',
  );

  // The server was asked once, for a stream, with the conversation in the prompt.
  const log = await (await fetch(`${fake.url}/_fake/log`)).json();
  const chats = log.requests.filter((r) => r.target === '/v1/chat/completions');
  assert.equal(chats.length, 1);
  const body = JSON.parse(chats[0].body);
  assert.equal(body.model, 'llama');
  assert.equal(body.stream, true);
  assert.equal(body.temperature, 0);
  assert.match(body.messages.at(-1).content, /\[Today 9:00 AM\] Minh: Can we ship Friday\?/);
  await page.close();
});
