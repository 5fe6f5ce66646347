// End-to-end: what a new user meets — scripts/run with arguments on the demo desktop, the status
// block, the control example of docs/control.md, --help, the autostart entry, the favicon and
// the token refusal page, and Ctrl+C / SIGTERM. Usage: node tests/e2e/first_run.test.mjs build/morvik
// (fake-llm is taken from the same folder; scripts/run builds build/ of this tree).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  realpathSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { startMorvik } from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_root = fileURLToPath(new URL('../..', import.meta.url));
const k_entry = join('config', 'autostart', 'dev.morvik.assistant.desktop');

// Whether a login entry may name `file`: no folder on its way, as written or resolved, can be
// written by another than the user or root (the program's own rule). The tree may lie anywhere,
// under /tmp too.
function safeForLogin(file) {
  const uid = process.getuid();
  for (let at of [resolve(file), realpathSync(file)]) {
    for (;;) {
      const st = statSync(at);
      if ((st.uid !== uid && st.uid !== 0) || (st.mode & 0o022) !== 0) return false;
      if (at === '/') break;
      at = dirname(at);
    }
  }
  return true;
}

// Resolves once `proc` printed a line matching `re`, with the match.
function lineMatching(proc, re, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), 30_000);
    createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = re.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve(m);
    });
    proc.once('exit', (code) => reject(new Error(`${what}: the process exited (${code})`)));
  });
}

async function startFake(args) {
  const proc = spawn(join(dirname(binary), 'fake-llm'), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, url] = await lineMatching(proc, /^listening (http:\/\/127\.0\.0\.1:\d+)$/, 'fake-llm to listen');
  const stop = () =>
    new Promise((resolve) => {
      if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
      proc.once('exit', resolve);
      process.kill(proc.pid, 'SIGTERM');
    });
  return { url, stop };
}

// Lines after the four window lines and the scripts' two, once "Ctrl+C to stop" was printed.
async function statusBlock(app) {
  for (let i = 0; i < 300 && !app.stdout().includes('Ctrl+C to stop\n'); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // scripts/run prints its build's output first.
  const lines = app.stdout().split('\n').filter(Boolean);
  const first = lines.findIndex((l) => l.startsWith('window '));
  assert.ok(first >= 0 && lines.slice(first, first + 4).every((l) => l.startsWith('window ')), app.stdout());
  assert.deepEqual(lines.slice(first + 4, first + 6), [
    `script ${app.origin} ${app.scriptTokenFile}`,
    `token ${app.scriptToken}`,
  ]);
  return lines.slice(first + 6);
}

// The ```python block of docs/control.md, written to a file.
function controlExample(dir) {
  const doc = readFileSync(join(k_root, 'docs', 'control.md'), 'utf8');
  const m = /```python\n([\s\S]*?)```/.exec(doc);
  assert.ok(m, 'docs/control.md has a python example');
  const file = join(dir, 'evaluate.py');
  writeFileSync(file, m[1]);
  return file;
}

test('scripts/run --control keeps the demo desktop; the status block and the control example work', async () => {
  const fake = await startFake(['--models', 'demo-model', '--reply', 'OVERALL: fine. No open issues.']);
  let app;
  try {
    app = await startMorvik(binary, ['--control', '--port', '0'], {
      program: join(k_root, 'scripts', 'run'),
      settings: { 'config.json': { endpoint: fake.url } },
    });
    const settingsDir = join(app.home, 'config', 'dev.morvik.assistant');
    // A tree under a folder others can write (as /tmp) gets no login entry naming its program.
    const login = safeForLogin(join(k_root, 'build', 'morvik'))
      ? `launch at login: on, ${join(app.home, k_entry)} ("launchAtLogin": false in config.json turns it off)`
      : 'launch at login: on, but no autostart entry could be written (see the log)';
    assert.deepEqual(await statusBlock(app), [
      `settings: ${settingsDir}`,
      `model server: ${fake.url} answers (demo-model)`,
      login,
      'Ctrl+C to stop',
    ]);

    const dir = mkdtempSync(join(tmpdir(), 'morvik-example-'));
    try {
      const run = spawnSync('python3', [controlExample(dir), app.origin, app.scriptTokenFile, fake.url], {
        encoding: 'utf8',
        timeout: 60_000,
      });
      assert.equal(run.status, 0, run.stderr);
      // The demo's open Slack thread, then the streamed reply.
      assert.match(run.stdout, /^design-review \(thread\): \d+ messages\nOVERALL: fine\. No open issues\.\n$/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    const log = await (await fetch(`${fake.url}/_fake/log`)).json();
    const chat = log.requests.find((r) => r.target === '/v1/chat/completions');
    assert.match(JSON.parse(chat.body).messages.at(-1).content, /Sara Okafor/);
  } finally {
    await app?.stop();
    await fake.stop();
  }
});

test('a model server that does not answer is said so', async () => {
  const app = await startMorvik(binary, [], { settings: { 'config.json': { endpoint: 'http://127.0.0.1:9' } } });
  try {
    const lines = await statusBlock(app);
    assert.match(
      lines[1],
      /^model server: http:\/\/127\.0\.0\.1:9 does not answer \(.+\); set "endpoint" in config\.json$/,
    );
  } finally {
    await app.stop();
  }
});

test('--help, --host headless and an unknown option', () => {
  const help = spawnSync(binary, ['--help'], { encoding: 'utf8' });
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^usage: morvik /);
  assert.match(help.stdout, /--scene FILE/);
  assert.equal(help.stderr, '');

  const headless = spawnSync(binary, ['--host', 'headless'], { encoding: 'utf8' });
  assert.notEqual(headless.status, 0);
  assert.equal(headless.stdout, '');
  assert.match(headless.stderr, /headless is the host the tests build in: it shows no window/);

  const unknown = spawnSync(binary, ['--bogus'], { encoding: 'utf8' });
  assert.equal(unknown.status, 2);
  assert.match(unknown.stderr, /unknown option --bogus\nusage: morvik /);
});

test('the autostart entry starts the same host and scene, quoted; SIGTERM quits with the clean-up', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'morvik scene dir '));
  const scene = join(dir, 'my "desk".json');
  const journal = join(dir, 'journal.jsonl');
  writeFileSync(scene, readFileSync(join(k_root, 'demo', 'desktop.json')));
  // The program from a folder in the account's home, which a login entry may name wherever the
  // tree lies.
  const bin = mkdtempSync(join(userInfo().homedir, '.morvik-e2e-'));
  const program = join(bin, 'morvik');
  copyFileSync(binary, program);
  let app;
  try {
    assert.ok(safeForLogin(program), `${bin} is not safe for a login entry`);
    app = await startMorvik(program, ['--scene', scene, '--desktop-journal', journal]);
    const entry = readFileSync(join(app.home, k_entry), 'utf8');
    const exec = entry.split('\n').find((l) => l.startsWith('Exec='));
    const quoted = scene.replaceAll('"', '\\\\"');
    assert.match(exec, /^Exec="[^"]*morvik" "--host" "web" "--scene" "(.*)"$/);
    assert.equal(/"--scene" "(.*)"$/.exec(exec)[1], quoted);

    process.kill(app.pid, 'SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    // The exit request's clean-up switched Slack's enhanced mode off.
    const writes = readFileSync(journal, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((l) => l.attr === 'AXEnhancedUserInterface');
    assert.equal(writes.at(-1)?.value, false, JSON.stringify(writes));
  } finally {
    await app?.stop();
    rmSync(dir, { recursive: true, force: true });
    rmSync(bin, { recursive: true, force: true });
  }
});

test('/favicon.ico is the window icon; a page without the token says where to get the URL', async () => {
  const app = await startMorvik(binary);
  try {
    const icon = await fetch(`${app.origin}/favicon.ico`);
    assert.equal(icon.status, 200);
    assert.equal(icon.headers.get('content-type'), 'image/x-icon');
    const bytes = new Uint8Array(await icon.arrayBuffer());
    // One 32 x 32 image of 32 bits: directory, header, BGRA rows and the mask.
    assert.deepEqual([...bytes.slice(0, 8)], [0, 0, 1, 0, 1, 0, 32, 32]);
    assert.equal(bytes.length, 6 + 16 + 40 + 32 * 32 * 4 + 32 * 4);

    for (const target of ['/?window=main', '/?window=main&token=0123456789abcdef0123456789abcdef']) {
      const res = await fetch(`${app.origin}${target}`);
      assert.equal(res.status, 403);
      assert.match(res.headers.get('content-type'), /^text\/html/);
      const body = await res.text();
      // The window's own launch file, to open again.
      assert.ok(body.includes(`Open <code>${app.files.get('main')}</code> in the browser`), body);
      assert.ok(!body.includes('0123456789abcdef') && !body.includes('window=main'), body);
    }
  } finally {
    await app.stop();
  }
});
