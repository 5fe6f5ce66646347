// One running instance per settings folder: a second start on the same folder stops before it
// touches anything, also after the first one restarted itself in place.
// Usage: node tests/e2e/instance.test.mjs build/morvik
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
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

test('a settings folder that cannot be made starts without the lock, after one warning', async () => {
  const home = mkdtempSync(join(tmpdir(), 'morvik-e2e-'));
  const file = join(home, 'not-a-folder');
  writeFileSync(file, 'x');
  const proc = spawn(binary, ['--host', 'web', '--port', '0'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: file },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
  try {
    const started = await Promise.race([
      new Promise((resolve) =>
        createInterface({ input: proc.stdout }).on('line', (l) => l.startsWith('window main ') && resolve(true)),
      ),
      exited.then((code) => `exited ${code}`),
    ]);
    assert.equal(started, true, stderr);
    // Written before the window lines, but on its own pipe.
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, 5_000);
      const check = () => stderr.includes('\n') && (clearTimeout(timer), resolve());
      proc.stderr.on('data', check);
      check();
    });
    const warnings = stderr.split('\n').filter((l) => l.includes('starting without the one-instance lock'));
    assert.equal(warnings.length, 1, stderr);
    assert.match(
      warnings[0],
      /the settings folder .*not-a-folder\/dev\.morvik\.assistant cannot hold it \(create config dir: /,
    );
  } finally {
    proc.kill('SIGTERM');
    await exited;
    rmSync(home, { recursive: true, force: true });
  }
});
