// End-to-end: reading Slack on the demo desktop from the main page, with the whole-thread read's
// progress. Usage: node tests/e2e/slack.test.mjs build/morvik
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { launchBrowser, startMorvik } from './harness.mjs';
import { connectIpc, openPage, valueOf } from './pages.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_demo = fileURLToPath(new URL('../../demo/desktop.json', import.meta.url));
// The demo thread: a root message and 116 replies, the last of them at the bottom of the pane.
const k_thread_size = 117;
const k_root = { author: 'Sara Okafor', time: 'Today at 9:40 AM' };
const k_last = { author: 'Linh Nguyen', time: 'Today at 1:34 PM' };

let app;
let browser;

before(async () => {
  app = await startMorvik(binary, ['--scene', k_demo]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const pick = (m) => ({ author: m.author, time: m.time });
const sorted = (keys) => [...keys].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

test('read_conversation "auto" reads the open thread', async () => {
  const ipc = await connectIpc(await openPage(browser, app));
  const read = valueOf(await ipc.invoke('read_conversation', { app: 'slack', scope: 'auto' }));
  assert.equal(read.trusted, true);
  assert.equal(read.conversation, 'design-review');
  assert.equal(read.scope, 'thread');
  assert.ok(read.messages.length > 0 && read.messages.length < k_thread_size, `${read.messages.length} messages`);
  assert.deepEqual(pick(read.messages.at(-1)), k_last);
  for (const m of read.messages) assert.ok(m.author && m.time && m.text, JSON.stringify(m));
});

test('read_thread_full sends its progress on onProgress, all before the whole thread', async () => {
  const ipc = await connectIpc(await openPage(browser, app));
  const generation = valueOf(await ipc.invoke('begin_generation'));
  const { id, answer, frames } = await ipc.invoke('read_thread_full', { generation, onProgress: { __channel__: 5 } });
  const read = valueOf({ answer });

  assert.equal(read.messages.length, k_thread_size);
  assert.deepEqual(read.coverage, { found: true, read: k_thread_size, total: k_thread_size });
  assert.deepEqual(pick(read.messages[0]), k_root);
  assert.deepEqual(pick(read.messages.at(-1)), k_last);
  // Keys in byte order at every level.
  for (const obj of [read, read.coverage, read.messages[0]])
    assert.deepEqual(Object.keys(obj), sorted(Object.keys(obj)));

  const answerAt = frames.findIndex((f) => f.kind === 'answer' && f.id === id);
  const progress = frames.filter((f) => f.kind === 'channel');
  assert.ok(progress.length > 1, `${progress.length} progress records`);
  assert.ok(
    frames.slice(answerAt + 1).every((f) => f.kind !== 'channel'),
    'a progress record came after the answer',
  );
  progress.forEach((f, index) => {
    assert.equal(f.channel, 5);
    assert.equal(f.index, index);
    assert.deepEqual(Object.keys(f.message), ['phase', 'read', 'total']);
    assert.equal(f.message.total, k_thread_size);
  });
  // Rewind passes first (any play passes after them); the count only grows, up to the whole
  // thread. The pane starts at the bottom, so rewinding alone meets every message.
  const phases = progress.map((f) => f.message.phase).join(',');
  assert.match(phases, /^rewind(,rewind)*(,play)*$/);
  const counts = progress.map((f) => f.message.read);
  assert.ok(
    counts.every((n, i) => i === 0 || n >= counts[i - 1]),
    counts.join(','),
  );
  assert.equal(counts.at(-1), k_thread_size);
});
