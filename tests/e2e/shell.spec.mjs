// End-to-end: the settings record and the generation counter from the main page.
// Usage: node tests/e2e/shell.spec.mjs build/morvik
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, startMorvik } from './harness.mjs';
import { connectIpc, openPage, valueOf } from './pages.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_stored = {
  version: 2,
  model: 'qwen',
  hotkey: { mods: ['ctrl', 'shift'], code: 'KeyK' },
  onboarded: true,
  reminder: { enabled: false, time: '18:45' },
};
const k_keys = [
  'backend', 'endpoint', 'model', 'hotkey', 'launchAtLogin', 'language', 'theme', 'onboarded', 'version',
  'lastSource', 'whatsappSelfName', 'reminder', 'reminderHotkey', 'simulatorMode',
];

let app;
let browser;

before(async () => {
  app = await startMorvik(binary, [], { settings: { 'config.json': k_stored } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('load_config answers the stored record, then begin_generation counts 1 and 2', async () => {
  const main = await openPage(browser, app);
  const ipc = await connectIpc(main);

  const config = valueOf(await ipc.invoke('load_config'));
  assert.deepEqual(Object.keys(config), k_keys);
  for (const key of ['version', 'model', 'hotkey', 'onboarded', 'reminder']) {
    assert.deepEqual(config[key], k_stored[key], key);
  }
  assert.equal(config.lastSource, null);

  assert.equal(valueOf(await ipc.invoke('begin_generation')), 1);
  assert.equal(valueOf(await ipc.invoke('begin_generation')), 2);
  await main.page.close();
});
