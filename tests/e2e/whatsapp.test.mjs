// End-to-end: the demo desktop's WhatsApp chats read, the user's name captured from the profile
// pane, the status and an insertion, through the web host.
// Usage: node tests/e2e/whatsapp.test.mjs build/morvik
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { control, launchBrowser, startMorvik } from './harness.mjs';
import { connectIpc, openPage, valueOf } from './pages.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_demo = fileURLToPath(new URL('../../demo/desktop.json', import.meta.url));
const k_profile = fileURLToPath(new URL('../fixtures/scenes/whatsapp_profile.json', import.meta.url));

const demo = () => JSON.parse(readFileSync(k_demo, 'utf8'));
// The demo with the Family group open instead of the chat with Lan (what a click on it shows).
const withFamilyOpen = () => {
  const scene = demo();
  const [lan, family] = scene.apps.find((a) => a.pid === 4303).windows[0].children.slice(1);
  lan.hidden = true;
  delete family.hidden;
  return scene;
};

let app;
let browser;
let ipc;

before(async () => {
  app = await startMorvik(binary, ['--scene', k_demo], {
    settings: { 'config.json': { version: 2, onboarded: true } },
  });
  browser = await launchBrowser();
  ipc = await connectIpc(await openPage(browser, app));
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const loadScene = async (scene) => assert.equal((await control(app, 'POST', 'scene', scene)).status, 200);
const read = async (args) => valueOf(await ipc.invoke('read_conversation', { app: 'whatsapp', ...args }));

test('the chat with Lan reads as a direct conversation; own messages by "You"', async () => {
  const r = await read({});
  assert.equal(r.trusted, true);
  assert.equal(r.pid, 4303);
  assert.equal(r.conversation, 'Lan Pham');
  assert.equal(r.kind, 'dm');
  assert.equal(r.scope, 'entire');
  assert.equal(r.currentUser, null);
  assert.deepEqual(r.coverage, { found: true, read: 4, total: null });
  assert.deepEqual(
    r.messages.map((m) => [m.author, m.time, m.is_self]),
    [
      ['Lan Pham', '6:02 PM', false],
      ['You', '6:05 PM', true],
      ['Lan Pham', '6:07 PM', false],
      ['Lan Pham', '6:07 PM', false],
    ],
  );
  const status = valueOf(await ipc.invoke('channel_status', { app: 'whatsapp' }));
  assert.deepEqual(status.surface, { conversation: { kind: 'dm' } });
  assert.equal(status.note, 'WhatsApp detected.');
  // A conversation on screen is no profile pane.
  const { answer } = await ipc.invoke('capture_whatsapp_name');
  assert.deepEqual([answer.ok, answer.error, answer.errorKind], [false, 'no_profile', 'not_found']);
});

test('the name captured from the profile pane names own messages in the Family group', async () => {
  await loadScene(JSON.parse(readFileSync(k_profile, 'utf8')));
  assert.equal(valueOf(await ipc.invoke('capture_whatsapp_name')), 'Minh Tran');
  assert.equal(valueOf(await ipc.invoke('load_config')).whatsappSelfName, 'Minh Tran');

  await loadScene(withFamilyOpen());
  const r = await read({ scope: 'auto' });
  assert.equal(r.conversation, 'Family');
  assert.equal(r.kind, 'group');
  assert.equal(r.currentUser, 'Minh Tran');
  assert.deepEqual(
    r.messages.map((m) => [m.author, m.text, m.is_self]),
    [
      ['Mom', 'Who is coming for lunch on Sunday?', false],
      ['Duc', 'Me! Should I bring dessert?', false],
      ['Mai', '[media]', false],
      ['Minh Tran', "I'll be there around 12", true],
      ['+84905550142', "Hi all, this is Aunt Hoa's new number", false],
      ['Mom', 'Great. Minh, can you pick up Grandma on the way?', false],
    ],
  );
  const status = valueOf(await ipc.invoke('channel_status', { app: 'whatsapp' }));
  assert.deepEqual(status.surface, { conversation: { kind: 'group' } });
});

test("insert_text fills the open chat's box, or copies when the box refuses", async () => {
  await loadScene(withFamilyOpen());
  const inserted = valueOf(
    await ipc.invoke('insert_text', { app: 'whatsapp', text: ' Yes, I can pick her up ', group: true }),
  );
  assert.deepEqual(inserted, { inserted: true, copied: false, note: '' });
  let { state } = (await control(app, 'GET', 'desktop')).body;
  assert.equal(state.fields['wa-family-box'], 'Yes, I can pick her up');
  assert.equal(state.frontmost, 4303);

  const refusing = withFamilyOpen();
  const box = refusing.apps.find((a) => a.pid === 4303).windows[0].children[2].children[2];
  box.field = { onSet: 'reject' };
  await loadScene(refusing);
  const copied = valueOf(await ipc.invoke('insert_text', { app: 'whatsapp', text: 'On my way' }));
  assert.deepEqual(copied, { inserted: false, copied: true, note: '' });
  ({ state } = (await control(app, 'GET', 'desktop')).body);
  assert.equal(state.clipboard, 'On my way');
  assert.equal(state.fields['wa-family-box'], '');
});
