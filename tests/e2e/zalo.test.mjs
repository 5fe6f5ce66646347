// End-to-end: the demo desktop's Zalo group read, its status and an insertion, through the web
// host. Usage: node tests/e2e/zalo.test.mjs build/morvik
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { control, launchBrowser, startMorvik } from './harness.mjs';
import { connectIpc, openPage, valueOf } from './pages.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_demo = fileURLToPath(new URL('../../demo/desktop.json', import.meta.url));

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

test('read_conversation reads the Zalo group with own messages, senders and the sticker', async () => {
  const ipc = await connectIpc(await openPage(browser, app));
  const read = valueOf(await ipc.invoke('read_conversation', { app: 'zalo' }));
  assert.equal(read.trusted, true);
  assert.equal(read.conversation, 'Nhóm Thiết kế');
  assert.equal(read.kind, 'group');
  assert.equal(read.scope, 'entire');
  assert.equal(read.currentUser, 'Minh');
  assert.equal(read.coverage.read, read.messages.length);
  const own = read.messages.filter((m) => m.is_self);
  assert.deepEqual(
    own.map((m) => [m.author, m.time]),
    [['Minh', '09:02']],
  );
  assert.deepEqual(read.messages.at(-1), {
    author: 'Huy',
    time: '09:21',
    text: '[sticker]',
    is_self: false,
    reactions: [],
  });
  // The reaction badge under Huy's message is not part of its text.
  assert.equal(read.messages[1].text, 'Ok em, phòng họp tầng 4 phải không chị?');
  for (const m of read.messages) assert.ok(m.author && m.time && m.text, JSON.stringify(m));
  // Zalo was woken for its pane; our own window is in front again.
  assert.equal((await control(app, 'GET', 'desktop')).body.state.frontmost, 'self');
});

test('channel_status and insert_text for Zalo', async () => {
  const ipc = await connectIpc(await openPage(browser, app));
  const status = valueOf(await ipc.invoke('channel_status', { app: 'zalo' }));
  assert.deepEqual(status.surface, { conversation: { kind: 'group' } });
  assert.equal(status.note, 'Zalo detected.');
  const inserted = valueOf(await ipc.invoke('insert_text', { app: 'zalo', text: ' Dạ em gửi ngay ', group: true }));
  assert.deepEqual(inserted, { inserted: true, copied: false, note: '' });
  const { state } = (await control(app, 'GET', 'desktop')).body;
  assert.equal(state.fields['zalo-box'], 'Dạ em gửi ngay');
  assert.equal(state.frontmost, 4202);
});
