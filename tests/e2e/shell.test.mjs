// End-to-end: the settings record and the generation counter from the main page, and Quit.
// Usage: node tests/e2e/shell.test.mjs build/morvik
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { control, launchBrowser, startMorvik } from './harness.mjs';
import { connectIpc, openPage, valueOf } from './pages.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_stored = {
  version: 2,
  model: 'qwen',
  hotkey: { mods: ['ctrl', 'shift'], code: 'KeyK' },
  onboarded: true,
  reminder: { enabled: false, time: '18:45' },
};
// Slack (300) and Zalo (301), both with the gated accessibility tree.
const k_electron_scene = fileURLToPath(new URL('../fixtures/scenes/ax_electron.json', import.meta.url));
const k_keys = [
  'backend',
  'endpoint',
  'model',
  'hotkey',
  'launchAtLogin',
  'language',
  'theme',
  'onboarded',
  'version',
  'lastSource',
  'whatsappSelfName',
  'reminder',
  'reminderHotkey',
  'simulatorMode',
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

test('a refused settings file is logged once, with the line and column of the fault', async () => {
  const refused = await startMorvik(binary, [], { settings: { 'config.json': { version: 2, model: null } } });
  try {
    const main = await openPage(browser, refused);
    const ipc = await connectIpc(main);
    // Start-up and these reads all meet the same file: one record.
    assert.equal(valueOf(await ipc.invoke('load_config')).model, '');
    assert.equal(valueOf(await ipc.invoke('load_config')).model, '');
    const logs = valueOf(await ipc.invoke('get_logs'));
    const warnings = logs.filter((e) => e.target === 'morvik_lib::config');
    assert.deepEqual(
      warnings.map((e) => e.msg),
      ['config corrupted (model: expected a string at line 1, column 22); resetting to defaults'],
    );
    await main.page.close();
  } finally {
    await refused.stop();
  }
});

test('a channel id is free again once its command has answered, also when refused', async () => {
  const main = await openPage(browser, app);
  const ipc = await connectIpc(main);
  const args = {
    generation: 0,
    endpoint: 'http://localhost:1',
    model: 'm',
    action: 'evaluate',
    messages: [],
    scope: 'Thread',
    onChunk: { __channel__: 3 },
  };
  for (let run = 0; run < 3; run += 1) {
    const { answer } = await ipc.invoke('ai_action', args);
    assert.deepEqual(
      { ok: answer.ok, error: answer.error },
      { ok: false, error: 'Unsupported scope: Thread' },
      `run ${run}`,
    );
  }
  await main.page.close();
});

test('Quit switches the enhanced mode of Slack, then Zalo, off and ends with code 0', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'morvik-quit-'));
  const journal = join(dir, 'journal.jsonl');
  const quitting = await startMorvik(binary, ['--scene', k_electron_scene, '--desktop-journal', journal]);
  try {
    assert.equal((await control(quitting, 'POST', 'desktop', { mark: 'quit' })).status, 200);
    // The answer may not get out before the process ends.
    await control(quitting, 'POST', 'tray', { id: 'quit' }).catch(() => {});
    assert.deepEqual(await quitting.exited, { code: 0, signal: null });
    const lines = readFileSync(journal, 'utf8')
      .trim()
      .split('\n')
      .map((l) => JSON.parse(l));
    const writes = lines
      .slice(lines.findLastIndex((l) => l.ev === 'mark' && l.label === 'quit') + 1)
      .filter((l) => l.ev === 'set' && l.attr === 'AXEnhancedUserInterface')
      .map((l) => [l.pid, l.value]);
    assert.deepEqual(writes, [
      [300, false],
      [301, false],
    ]);
  } finally {
    await quitting.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
