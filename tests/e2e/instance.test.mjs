// One running instance per settings folder: a second start on the same folder stops before it
// touches anything, also after the first one restarted itself in place.
// Usage: node tests/e2e/instance.test.mjs build/morvik
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { control, startMorvik } from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
let app;

before(async () => {
  app = await startMorvik(binary);
});

after(async () => {
  await app?.stop();
});

// Every file of the settings folder with its size and modification time.
function folderState(dir) {
  return readdirSync(dir)
    .sort()
    .map((name) => {
      const st = statSync(join(dir, name));
      return `${name} ${st.size} ${st.mtimeMs}`;
    });
}

function runSecond(env) {
  return new Promise((resolve) => {
    const proc = spawn(binary, ['--host', 'web', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    proc.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

async function expectRefused() {
  const before = folderState(app.settingsDir);
  const second = await runSecond(app.env);
  assert.equal(second.code, 1, second.stderr);
  assert.match(second.stderr, new RegExp(`^Morvik is already running \\(pid ${app.pid}\\)`));
  assert.equal(second.stdout, '');
  assert.deepEqual(folderState(app.settingsDir), before);
}

test('a second start on the same settings folder names the running one and exits 1', async () => {
  await expectRefused();
  // The first one is unharmed.
  const tray = await control(app, 'GET', 'tray');
  assert.equal(tray.status, 200);
  assert.ok(Array.isArray(tray.body.items));
});

test('the lock survives the tray restart, and a different folder runs side by side', async () => {
  const relaunched = app.nextUrls();
  await control(app, 'POST', 'tray', { id: 'restart' }).catch(() => {});
  await relaunched;
  await expectRefused();

  const other = await startMorvik(binary);
  try {
    assert.notEqual(other.settingsDir, app.settingsDir);
    assert.ok((await control(other, 'GET', 'tray')).body.items.length > 0);
  } finally {
    await other.stop();
  }
});
