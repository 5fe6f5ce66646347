// One running instance per settings folder: a second start on the same folder stops before it
// touches anything, also after the first one restarted itself in place, once the folder is
// deleted, when it cannot be made, under another environment or through another name. Launch folders of killed runs go at the next start.
// Usage: node tests/e2e/instance.test.mjs build/morvik
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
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

// A second start; one still running after 15 s was let in, and is stopped.
function runSecond(env) {
  return new Promise((resolve) => {
    const proc = spawn(binary, ['--host', 'web', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), 15_000);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? `still running (${signal})`, stdout, stderr });
    });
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

// Starts the binary with `env` and resolves with its process once it printed its windows.
function startWith(env) {
  const proc = spawn(binary, ['--host', 'web', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
  const launchFolders = [];
  const started = Promise.race([
    new Promise((resolve) =>
      createInterface({ input: proc.stdout }).on('line', (l) => {
        const win = /^window \S+ (\/.+)$/.exec(l);
        if (win) launchFolders.push(dirname(win[1]));
        if (l.startsWith('script ')) resolve(true);
      }),
    ),
    exited.then((code) => `exited ${code}`),
    new Promise((resolve) => setTimeout(() => resolve('printed no windows in 30 s'), 30_000).unref()),
  ]);
  return { proc, exited, started, launchFolders, stderr: () => stderr };
}

test('the lock outlives a deleted settings folder, and holds one that cannot be made', async () => {
  // Deleted while the first one runs: a second start on the same path is still refused.
  const first = await startMorvik(binary);
  try {
    rmSync(first.settingsDir, { recursive: true, force: true });
    const second = await runSecond(first.env);
    assert.equal(second.code, 1, second.stderr);
    assert.match(second.stderr, new RegExp(`^Morvik is already running \\(pid ${first.pid}\\)`));
    assert.ok((await control(first, 'GET', 'tray')).body.items.length > 0);
  } finally {
    await first.stop();
  }

  // A settings folder that cannot be made holds no file, yet one instance runs on it.
  const home = mkdtempSync(join(tmpdir(), 'morvik-e2e-'));
  const file = join(home, 'not-a-folder');
  writeFileSync(file, 'x');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: file };
  const run = startWith(env);
  try {
    assert.equal(await run.started, true, run.stderr());
    const second = await runSecond(env);
    assert.equal(second.code, 1, second.stderr);
    assert.match(second.stderr, new RegExp(`^Morvik is already running \\(pid ${run.proc.pid}\\) .*not-a-folder`));
  } finally {
    run.proc.kill('SIGTERM');
    await run.exited;
    rmSync(home, { recursive: true, force: true });
  }
});

// The folder itself is locked: a second start finds the lock under another environment, and
// by another name of the same folder.
test('a second start under another environment or through another name is refused', async () => {
  const other = mkdtempSync(join(tmpdir(), 'morvik-e2e-env-'));
  const mounted = join(other, 'mounted');
  let bound = false;
  try {
    mkdirSync(join(other, 'run'), { mode: 0o700 });
    mkdirSync(join(other, 'tmp'), { mode: 0o700 });
    // XDG_CONFIG_HOME through a link to the first one's.
    symlinkSync(dirname(app.settingsDir), join(other, 'config-link'));
    mkdirSync(mounted);
    bound = spawnSync('mount', ['--bind', dirname(app.settingsDir), mounted]).status === 0;
    const cases = [
      ['another runtime folder', { XDG_RUNTIME_DIR: join(other, 'run') }],
      ['no runtime folder, another temporary one', { XDG_RUNTIME_DIR: undefined, TMPDIR: join(other, 'tmp') }],
      ['through a link', { XDG_CONFIG_HOME: join(other, 'config-link'), XDG_RUNTIME_DIR: join(other, 'run') }],
    ];
    if (bound) cases.push(['through a bind mount', { XDG_CONFIG_HOME: mounted, TMPDIR: join(other, 'tmp') }]);
    else console.log('# no bind mount here; that case skipped');
    for (const [name, change] of cases) {
      const env = { ...app.env, ...change };
      for (const [key, value] of Object.entries(change)) if (value === undefined) delete env[key];
      const before = folderState(app.settingsDir);
      const second = await runSecond(env);
      assert.equal(second.code, 1, `${name}: ${second.stderr}`);
      assert.match(second.stderr, /^Morvik is already running/, name);
      assert.deepEqual(folderState(app.settingsDir), before, name);
    }
    assert.ok((await control(app, 'GET', 'tray')).body.items.length > 0);
  } finally {
    // Never removed through a mount still in place: that would be the first one's folder.
    if (!bound || spawnSync('umount', [mounted]).status === 0) rmSync(other, { recursive: true, force: true });
  }
});

test('a launch folder left by a run killed with SIGKILL is removed at the next start', async () => {
  // Both runs keep their launch folders in one cache folder of the test's own, and each has a
  // settings folder of its own, so the second is no second instance.
  const home = mkdtempSync(join(tmpdir(), 'morvik-e2e-'));
  const envOf = (name) => ({
    ...process.env,
    XDG_RUNTIME_DIR: '',
    HOME: join(home, name),
    XDG_CONFIG_HOME: join(home, name, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
  });
  try {
    const killed = startWith(envOf('killed'));
    assert.equal(await killed.started, true, killed.stderr());
    killed.proc.kill('SIGKILL');
    await killed.exited;
    const [left] = killed.launchFolders;
    assert.ok(statSync(left).isDirectory(), 'nothing to clean: SIGKILL left no folder');

    const next = startWith(envOf('next'));
    try {
      assert.equal(await next.started, true, next.stderr());
      assert.throws(() => statSync(left), { code: 'ENOENT' });
      // The folder of the run that is alive stays.
      assert.ok(statSync(next.launchFolders[0]).isDirectory());
    } finally {
      next.proc.kill('SIGTERM');
      await next.exited;
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
