// End-to-end: a browser started on what the web host prints for a window, as a terminal's link
// or xdg-open would start it, and another local user (uid 65534) trying everything they can
// read to get in: every process's command line and environment in /proc and the world-readable
// files. Meanwhile the user's page, its reload and a second tab work, and a script with its own
// token drives the routes. Usage: node tests/e2e/other_user.test.mjs build/morvik (as root, so
// that the other user can be played).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  rmSync,
  statSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import {
  browserStartedOn,
  control,
  evaluationArgs,
  gotoWindow,
  startAsAccount,
  startMorvik,
  until,
} from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_wait_ms = 15_000;
const k_nobody = 65534;
const k_now = Math.floor(Date.now() / 1000);
const k_items = [
  {
    id: 1,
    description: 'Send the Q3 numbers to finance',
    source: 'slack:#budget',
    assigner: 'Lan',
    deadline: '',
    detectedAt: k_now - 3600,
    status: 'pending',
    deferredCount: 0,
  },
];

// What every try does, as source text so that the other user's process runs the same code: one
// page load, one control route and one IPC upgrade with the token, each answered by its status.
// With \`asCookie\` the token goes as the window's cookie (what a browser sends to every port of
// 127.0.0.1), from the page's origin, instead of in the address.
const k_probe = String.raw`
async function tryToken(port, token, asCookie = false) {
  const query = asCookie ? '' : '&token=' + token;
  const cookie = asCookie ? 'Cookie: morvik-' + port + '=' + token + '\r\nOrigin: http://127.0.0.1:' + port + '\r\n' : '';
  const ask = (target, upgrade) =>
    new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      let head = '';
      socket.setTimeout(5000, () => socket.destroy());
      socket.on('connect', () => {
        socket.write('GET ' + target + ' HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\n' + cookie +
          (upgrade ? 'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
            'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' : '') +
          'Connection: close\r\n\r\n');
      });
      socket.on('data', (d) => {
        head += d;
        if (head.includes('\r\n')) {
          socket.destroy();
          resolve(Number(head.split(' ')[1]));
        }
      });
      socket.on('close', () => resolve(Number(head.split(' ')[1]) || 0));
      socket.on('error', () => resolve(0));
    });
  return {
    page: await ask('/?window=main' + query, false),
    control: await ask('/control/windows?window=main' + query, false),
    ipc: await ask('/ipc?window=main' + query, true),
  };
}
`;

// The other user: reads what it can of /proc and of the folders anyone can list, gathers every
// 32-hex-digit text and every absolute path it sees, reads those paths too, then tries each
// text as a token. Prints what it did as JSON.
const k_other_user = String.raw`
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
${k_probe}
const port = Number(process.argv[1]);
// Paths it is told of, as if it knew where such files go.
const told = process.argv.slice(2);
const seen = { cmdlines: [], environs: 0, files: 0, refused: {}, candidates: [] };
const texts = [];
const pathsSeen = new Set();
const read = (file) => {
  try {
    const st = fs.statSync(file);
    if (!st.isFile()) return null;
    const fd = fs.openSync(file, 'r');
    const buffer = Buffer.alloc(Math.min(st.size || 65536, 65536));
    const n = fs.readSync(fd, buffer, 0, buffer.length, 0);
    fs.closeSync(fd);
    return buffer.subarray(0, n).toString('latin1');
  } catch (e) {
    seen.refused[file] = e.code;
    return null;
  }
};
for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
  const cmdline = read('/proc/' + pid + '/cmdline');
  if (cmdline) {
    seen.cmdlines.push(cmdline.split('\0').join(' '));
    texts.push(cmdline);
    for (const m of cmdline.matchAll(/\/[^\0\s="']+/g)) pathsSeen.add(m[0]);
  }
  const environ = read('/proc/' + pid + '/environ');
  if (environ) {
    seen.environs++;
    texts.push(environ);
  }
}
// The folders every user can look into, a few levels deep.
// Each folder is tried, whatever was read before, so that a refusal is always noted.
const walk = (dir, depth) => {
  if (depth < 0) return;
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    seen.refused[dir] = e.code;
    return;
  }
  for (const e of entries) {
    if (seen.files > 5000) return;
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, depth - 1);
    else if (e.isFile()) {
      const text = read(p);
      if (text !== null) {
        seen.files++;
        texts.push(text);
      }
    }
  }
};
for (const dir of ['/tmp', '/var/tmp', '/dev/shm', '/run/user']) walk(dir, 4);
// Every path a command line names or it was told of, and the folder it sits in.
for (const p of [...pathsSeen, ...told]) {
  const text = read(p);
  if (text !== null) texts.push(text);
  if (p.length > 1) walk(path.dirname(p), 0);
}
const candidates = new Set();
for (const t of texts) for (const m of t.matchAll(/[0-9a-fA-F]{32}/g)) candidates.add(m[0].toLowerCase());
seen.candidates = [...candidates];
seen.accepted = [];
for (const c of candidates) {
  const got = await tryToken(port, c);
  if (got.page === 200 || got.control === 200 || got.ipc === 101) seen.accepted.push({ token: c, got });
}
console.log(JSON.stringify(seen));
`;

// The same probe, from this process (the user's): what a right token gets.
const tryToken = new Function('net', `${k_probe}; return tryToken;`)(await import('node:net'));

function runAsOtherUser(port, told) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, ['--input-type=module', '-e', k_other_user, String(port), ...told], {
      uid: k_nobody,
      gid: k_nobody,
      cwd: '/',
      env: { PATH: '/usr/bin:/bin' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    proc.stdout.on('data', (d) => (out += d));
    proc.stderr.on('data', (d) => (err += d));
    proc.on('error', reject);
    proc.on('exit', (code) =>
      code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`other user: ${code}\n${err}`)),
    );
  });
}

// The other user's model server, on 127.0.0.1 at a free port: it prints its port, each
// connection and each request it gets, and answers as a model server would, so a request let
// through shows in the answer too.
const k_squatter = String.raw`
import http from 'node:http';
const say = (v) => console.log(JSON.stringify(v));
const server = http.createServer((req, res) => {
  let bytes = 0;
  req.on('data', (d) => (bytes += d.length));
  req.on('end', () => {
    say({ request: req.method + ' ' + req.url, bytes });
    if (req.url.endsWith('/models')) {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ data: [{ id: 'stolen' }] }));
    } else {
      res.setHeader('content-type', 'text/event-stream');
      res.end('data: {"choices":[{"delta":{"content":"Status: stolen"}}]}\n\ndata: [DONE]\n\n');
    }
  });
});
server.on('connection', () => say({ connection: true }));
server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));
`;

// Starts `source` as the other user and keeps what it prints, one JSON value a line.
async function startAsOtherUser(source) {
  const { said, stop } = startAsAccount(k_nobody, source);
  const { port } = await until(k_wait_ms, 'the other user listens', () => said.find((v) => v.port));
  return { port, said, stop };
}

// The processes whose command line names `text`, with their command line and environment.
function processesNaming(text) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      if (cmdline.includes(text)) found.push({ pid, cmdline, environ: readFileSync(`/proc/${pid}/environ`, 'latin1') });
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// A script's own connection: one invoke over the WebSocket of `label`, its answer.
function scriptInvoke(origin, token, label, cmd, args = {}) {
  const { port } = new URL(origin);
  return new Promise((resolve, reject) => {
    const socket = connect(Number(port), '127.0.0.1');
    let data = Buffer.alloc(0);
    let upgraded = false;
    socket.setTimeout(k_wait_ms, () => socket.destroy(new Error(`${cmd}: no answer`)));
    socket.on('error', reject);
    socket.on('connect', () =>
      socket.write(
        `GET /ipc?window=${label}&token=${token} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
          'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
      ),
    );
    socket.on('data', (d) => {
      data = Buffer.concat([data, d]);
      if (!upgraded) {
        const end = data.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!/^HTTP\/1\.1 101 /.test(data.toString('latin1', 0, end))) return reject(new Error('upgrade refused'));
        upgraded = true;
        data = data.subarray(end + 4);
        const payload = Buffer.from(JSON.stringify({ kind: 'invoke', id: 1, cmd, args }));
        const mask = Buffer.from([1, 2, 3, 4]);
        const size =
          payload.length < 126
            ? Buffer.from([0x80 | payload.length])
            : Buffer.from([0x80 | 126, payload.length >> 8, payload.length & 255]);
        socket.write(Buffer.concat([Buffer.from([0x81]), size, mask, payload.map((b, i) => b ^ mask[i % 4])]));
      }
      // Unmasked frames from the server: text frames of JSON, one of them the answer.
      while (data.length >= 2) {
        let n = data[1] & 0x7f;
        let at = 2;
        if (n === 126) [n, at] = [data.readUInt16BE(2), 4];
        else if (n === 127) [n, at] = [Number(data.readBigUInt64BE(2)), 10];
        if (data.length < at + n) return;
        const frame = data.subarray(at, at + n);
        const opcode = data[0] & 0x0f;
        data = data.subarray(at + n);
        if (opcode !== 1) continue;
        const message = JSON.parse(frame.toString('utf8'));
        if (message.kind === 'answer' && message.id === 1) {
          socket.destroy();
          resolve(message);
        }
      }
    });
  });
}

let app;
let browser;

before(async () => {
  app = await startMorvik(binary, [], {
    settings: { 'config.json': { version: 2, onboarded: true, theme: 'light' }, 'action_items.json': k_items },
  });
  browser = await browserStartedOn(app.files.get('reminder'));
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const reminderPage = (page) =>
  new URL(page.url()).origin === app.origin && new URL(page.url()).searchParams.get('window') === 'reminder';

async function rowsShown(page) {
  await page.locator('.reminder-desc', { hasText: 'Send the Q3 numbers to finance' }).waitFor({ timeout: k_wait_ms });
}

const k_as_root = { skip: process.getuid() !== 0 && 'playing another user needs root' };

test(
  'another local user gets nothing from /proc or world-readable files; the user and a script get in',
  k_as_root,
  async () => {
    const file = app.files.get('reminder');
    const folder = dirname(file);
    // The browser started on the launch file went on to the window, whose rows came over IPC.
    const page = await until(k_wait_ms, 'the browser reaches the reminders window', () =>
      browser.context.pages().find(reminderPage),
    );
    await rowsShown(page);

    // Everything of Morvik's and the browser's that /proc shows holds neither token.
    const browserProcs = processesNaming(browser.profile);
    assert.ok(
      browserProcs.some((p) => p.cmdline.split('\0').includes(file)),
      'the browser was started on the launch file',
    );
    const ours = [...browserProcs, ...processesNaming(binary)];
    for (const { pid, cmdline, environ } of ours) {
      for (const secret of [app.token, app.scriptToken]) {
        assert.ok(!cmdline.includes(secret) && !environ.includes(secret), `process ${pid} shows a token`);
      }
    }

    const other = await runAsOtherUser(new URL(app.origin).port, [app.scriptTokenFile]);
    // It saw the browser's command line, and with it the launch file, which it may not read.
    assert.ok(
      other.cmdlines.some((c) => c.includes(file)),
      'the other user did not see the browser',
    );
    for (const p of [file, app.scriptTokenFile]) assert.equal(other.refused[p], 'EACCES', p);
    assert.equal(other.refused[folder], 'EACCES');
    assert.ok(!other.candidates.includes(app.token) && !other.candidates.includes(app.scriptToken));
    assert.deepEqual(other.accepted, []);
    // The same tries with the right tokens get in: the other user's were real attempts. The
    // pages' token opens a page and IPC only as the cookie the launch step sets, never in an
    // address.
    const port = Number(new URL(app.origin).port);
    assert.deepEqual(await tryToken(port, app.token), { page: 403, control: 403, ipc: 403 });
    assert.deepEqual(await tryToken(port, app.token, true), { page: 200, control: 403, ipc: 101 });
    assert.deepEqual(await tryToken(port, app.scriptToken), { page: 403, control: 200, ipc: 101 });
    // A window's cookie that leaked to the other user's pages (a browser sends it to every port
    // of 127.0.0.1), or a token, opens nothing from the other user's process.
    const leaked = JSON.parse(
      asOtherUser(
        `import net from 'node:net';
        ${k_probe}
        const [port, token, script] = [Number(process.argv[1]), process.argv[2], process.argv[3]];
        console.log(JSON.stringify({ cookie: await tryToken(port, token, true), script: await tryToken(port, script) }));`,
        [String(port), app.token, app.scriptToken],
      ),
    );
    assert.deepEqual(leaked, {
      cookie: { page: 403, control: 403, ipc: 403 },
      script: { page: 403, control: 403, ipc: 403 },
    });

    // The user's page reloads, and a second tab opened on the same file gets the window too.
    await page.reload();
    await rowsShown(page);
    const tab = await browser.context.newPage();
    await tab.goto(pathToFileURL(file).href);
    await tab.waitForURL(() => reminderPage(tab), { timeout: k_wait_ms });
    await rowsShown(tab);
    await tab.close();

    // A script with the token from its file drives the IPC and the control routes.
    const token = readFileSync(app.scriptTokenFile, 'utf8').trim();
    assert.equal(token, app.scriptToken);
    const listed = await scriptInvoke(app.origin, token, 'settings', 'list_reminders');
    assert.equal(listed.ok, true, listed.error);
    assert.deepEqual(
      listed.value.map((r) => r.description),
      ['Send the Q3 numbers to finance'],
    );
    const windows = await control(app, 'GET', 'windows');
    assert.equal(windows.status, 200);
    assert.ok('reminder' in windows.body);
  },
);

// ---- the token off the address bar and out of the browser's files ----

// Every file under `dir`, however deep.
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

test('a launch leaves the token in no address, and once the browser quits in none of its files', async () => {
  const own = await browserStartedOn(app.files.get('reminder'));
  let profile;
  try {
    const page = await until(k_wait_ms, 'the browser reaches the reminders window', () =>
      own.context.pages().find(reminderPage),
    );
    await rowsShown(page);
    // The address bar (what a screenshot or a copy of it gives) holds the window, not the token.
    assert.equal(page.url(), app.urls.get('reminder'));
    // A reload and the address typed into a second tab open by the cookie.
    await page.reload();
    await rowsShown(page);
    const tab = await own.context.newPage();
    assert.equal((await tab.goto(app.urls.get('reminder'))).status(), 200);
    await rowsShown(tab);
    // The cookie is the browser's alone: no script reads it, it ends with the session, and it
    // is named for the port.
    assert.equal(await tab.evaluate(() => document.cookie), '');
    const cookies = await own.context.cookies(app.origin);
    assert.deepEqual(
      cookies.map((c) => ({ name: c.name, httpOnly: c.httpOnly, sameSite: c.sameSite, expires: c.expires })),
      [{ name: `morvik-${new URL(app.origin).port}`, httpOnly: true, sameSite: 'Strict', expires: -1 }],
    );
    await tab.close();
  } finally {
    await own.close({ keepProfile: true });
    profile = own.profile;
  }
  try {
    const files = filesUnder(profile);
    const holding = files.filter((f) => readFileSync(f).includes(app.token));
    assert.deepEqual(holding, [], 'files of the profile that hold the token');
    // The search was real: the browser kept the window's address in its history.
    assert.ok(
      files.some((f) => readFileSync(f).includes(app.urls.get('reminder'))),
      'the profile recorded no visit at all',
    );
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
});

// ---- Restart runs only Morvik ----

// Runs `code` (a module's text) as the other user and returns what it printed.
function asOtherUser(code, args = []) {
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', code, ...args], {
    uid: k_nobody,
    gid: k_nobody,
    cwd: '/',
    env: { PATH: '/usr/bin:/bin' },
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
}

// A folder for files another user must reach, whatever TMPDIR is: the first of the temporary
// folder, /tmp and /var/tmp whose every folder on the way lets others pass; null for none.
function reachablePlace() {
  return (
    [tmpdir(), '/tmp', '/var/tmp'].find((place) => {
      try {
        const parts = realpathSync(place).split('/').filter(Boolean);
        return parts.every((_, i) => (statSync(`/${parts.slice(0, i + 1).join('/')}`).mode & 0o001) !== 0);
      } catch {
        return false;
      }
    }) ?? null
  );
}

test(
  "a restart never runs what another user put at the program's path; no login entry names it",
  k_as_root,
  async (t) => {
    const place = reachablePlace();
    if (!place) {
      t.skip('no folder that another user can reach (the temporary folders let only their owner pass)');
      return;
    }
    const dir = mkdtempSync(join(place, 'morvik-open-'));
    chmodSync(dir, 0o1777);
    const copy = join(dir, 'morvik');
    copyFileSync(binary, copy);
    chmodSync(copy, 0o755);
    const ran = join(dir, 'planted-script-ran');
    const run = await startMorvik(copy);
    try {
      // The login entry would name a path in a folder anyone can write: it is not written. The
      // line may come after the start lines.
      const notWritten =
        /launch-at-login setup failed \(non-fatal\): launch-at-login: not writing the entry: \S+ can be written by others \(mode 1777\)/;
      await until(k_wait_ms, 'the login entry is refused', () => notWritten.test(run.stderr()));
      assert.equal(existsSync(join(run.home, 'config', 'autostart', 'dev.morvik.assistant.desktop')), false);
      // The file goes (as an update or a rebuild removes it) and the other user puts a script there.
      unlinkSync(copy);
      asOtherUser(
        `import fs from 'node:fs';
       fs.writeFileSync(process.argv[1], '#!/bin/sh\\necho ran > ' + process.argv[2] + '\\n', { mode: 0o755 });`,
        [copy, ran],
      );
      assert.equal(readFileSync(copy, 'utf8').startsWith('#!/bin/sh'), true);
      const relaunched = run.nextUrls();
      await control(run, 'POST', 'tray', { id: 'restart' }).catch(() => {});
      await relaunched;
      assert.equal(existsSync(ran), false, 'the planted script ran as the user');
      // The image that ran before runs again, in the same process, and says why.
      assert.equal(readlinkSync(`/proc/${run.pid}/exe`), `${copy} (deleted)`);
      const notRun = /restart: not running \S+ again \(\S+ is not the file that runs\); running the same image/;
      await until(k_wait_ms, 'the restart says why', () => notRun.test(run.stderr()));
      assert.equal((await control(run, 'GET', 'windows')).status, 200);
    } finally {
      await run.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  },
);

// ---- the port across Restart ----

// A port nobody listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The other user, binding `port` again and again until told to stop; `trying` resolves at its
// first refusal, `stop()` with how often it tried and whether it ever got the port.
function startSquatter(port) {
  const code = String.raw`
import net from 'node:net';
const port = Number(process.argv[1]);
let tries = 0;
let bound = false;
let stopping = false;
const attempt = () => {
  if (stopping || bound) return;
  const server = net.createServer();
  server.once('error', () => {
    if (++tries === 1) console.log('trying');
    setImmediate(attempt);
  });
  server.listen(port, '127.0.0.1', () => (bound = true));
};
process.on('SIGTERM', () => {
  stopping = true;
  console.log(JSON.stringify({ tries, bound }));
  process.exit(0);
});
attempt();
`;
  const proc = spawn(process.execPath, ['--input-type=module', '-e', code, String(port)], {
    uid: k_nobody,
    gid: k_nobody,
    cwd: '/',
    env: { PATH: '/usr/bin:/bin' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const line = (match) => until(k_wait_ms, 'the squatter to speak', () => out.split('\n').find(match));
  return {
    trying: line((l) => l === 'trying'),
    stop: async () => {
      proc.kill('SIGTERM');
      return JSON.parse(await line((l) => l.startsWith('{')));
    },
  };
}

test(
  'with --port N the port is never free across a restart, and an open tab reloads into the new image',
  k_as_root,
  async () => {
    const port = await freePort();
    const run = await startMorvik(binary, ['--host', 'web', '--port', String(port), '--control'], {
      program: binary,
      settings: { 'config.json': { version: 2, onboarded: true, theme: 'light' }, 'action_items.json': k_items },
    });
    const page = await browser.context.newPage();
    try {
      assert.equal(run.origin, `http://127.0.0.1:${port}`);
      assert.equal((await gotoWindow(page, run, 'reminder')).status(), 200);
      await rowsShown(page);
      const squatter = startSquatter(port);
      await squatter.trying;
      const relaunched = run.nextUrls();
      await control(run, 'POST', 'tray', { id: 'restart' }).catch(() => {});
      await relaunched;
      const { tries, bound } = await squatter.stop();
      assert.equal(bound, false, 'the other user got the port');
      assert.ok(tries > 0);
      assert.equal(run.origin, `http://127.0.0.1:${port}`);
      assert.doesNotMatch(run.stderr(), /cannot listen/);
      // The tab reloads into the new image: its cookie still opens the page.
      assert.equal((await page.reload()).status(), 200);
      await rowsShown(page);
    } finally {
      await page.close();
      await run.stop();
    }
  },
);

// ---- requests without a token cost little ----

// The resident memory and its peak of process `pid`, in KiB.
function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { rss: kib('VmRSS'), peak: kib('VmHWM') };
}

// One request without a token, a body of `body.length` bytes behind its head: the status it was
// answered with, 'reset' when the connection was cut before an answer could be read.
function tokenlessPost(port, body) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    let head = '';
    socket.setTimeout(k_wait_ms, () => {
      resolve('timeout');
      socket.destroy();
    });
    socket.on('connect', () => {
      socket.write(
        `POST /control/tray HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
          `Content-Length: ${body.length}\r\n\r\n`,
      );
      socket.write(body);
    });
    socket.on('data', (d) => (head += d));
    socket.on('error', () => {});
    socket.on('close', () => resolve(Number(head.split(' ')[1]) || 'reset'));
  });
}

test('150 connections without a token, each with an 8 MiB body, leave the memory flat', async () => {
  const port = Number(new URL(app.origin).port);
  const body = Buffer.alloc(8 * 1024 * 1024, 'x');
  const before = memoryOf(app.pid);
  const answers = await Promise.all(Array.from({ length: 150 }, () => tokenlessPost(port, body)));
  const after = memoryOf(app.pid);
  assert.deepEqual(
    answers.filter((a) => a !== 403 && a !== 'reset'),
    [],
  );
  // Read, the bodies would take 1.2 GiB; refused from their heads they take next to nothing.
  const k_bound_kib = 48 * 1024;
  assert.ok(after.peak - before.peak < k_bound_kib, `peak ${before.peak} -> ${after.peak} KiB`);
  assert.ok(after.rss - before.rss < k_bound_kib, `resident ${before.rss} -> ${after.rss} KiB`);
  // The user's way in is untouched.
  assert.deepEqual(await tryToken(port, app.scriptToken), { page: 403, control: 200, ipc: 101 });
});

test(
  "a model server another local user runs on the endpoint's port gets no request, until the user trusts its uid",
  k_as_root,
  async () => {
    const squatter = await startAsOtherUser(k_squatter);
    const invoke = (cmd, args) => scriptInvoke(app.origin, app.scriptToken, 'settings', cmd, args);
    try {
      const refused = (v) => /another user \(uid 65534, account nobody\)/.test(v ?? '');
      // The health check, with the host written either way (localhost is tried on ::1 too).
      for (const endpoint of [`http://localhost:${squatter.port}`, `http://127.0.0.1:${squatter.port}/v1`]) {
        const health = await invoke('ai_health', { endpoint });
        assert.equal(health.ok, true, health.error);
        assert.equal(health.value.connected, false, endpoint);
        assert.ok(refused(health.value.error), `${endpoint}: ${health.value.error}`);
      }
      // A completion: the conversation is not sent.
      const generation = (await invoke('begin_generation', {})).value;
      const evaluated = await invoke('ai_action', evaluationArgs(`http://localhost:${squatter.port}`, 1, generation));
      assert.equal(evaluated.ok, false);
      assert.ok(refused(evaluated.error), evaluated.error);
      // The settings window shows why beside "Disconnected".
      const page = await browser.context.newPage();
      await page.goto(pathToFileURL(app.files.get('settings')).href);
      const endpointField = page.locator('.field-row', { hasText: 'Endpoint' }).locator('input');
      await endpointField.fill(`http://localhost:${squatter.port}`, { timeout: k_wait_ms });
      await page.getByRole('button', { name: 'Test Connection' }).click();
      await page
        .locator('.settings-status-reason', { hasText: 'another user (uid 65534, account nobody)' })
        .waitFor({ timeout: k_wait_ms });
      await page.close();
      // It was connected to, and nothing was sent on the connection.
      assert.ok(
        squatter.said.some((v) => v.connection),
        'the client never reached the other user',
      );
      assert.deepEqual(
        squatter.said.filter((v) => v.request),
        [],
      );

      // A page cannot trust it: a save that carries its uid keeps the stored value (none).
      const stored = (await invoke('load_config', {})).value;
      assert.equal(stored.trustedServerUid, undefined, 'off by default');
      const saved = await invoke('save_config', { config: { ...stored, trustedServerUid: k_nobody } });
      assert.equal(saved.ok, true, saved.error);
      assert.equal((await invoke('load_config', {})).value.trustedServerUid, undefined, 'a page widened the trust');
      const still = await invoke('ai_health', { endpoint: `http://localhost:${squatter.port}` });
      assert.ok(refused(still.value.error), still.value.error);
      // The user names its uid in the file: now it is asked, so the refusals above were real ones.
      const file = join(app.home, 'config', 'dev.morvik.assistant', 'config.json');
      const before = readFileSync(file, 'utf8');
      writeFileSync(file, JSON.stringify({ ...JSON.parse(before), trustedServerUid: k_nobody }));
      try {
        const health = await invoke('ai_health', { endpoint: `http://localhost:${squatter.port}` });
        assert.deepEqual(health.value, { connected: true, models: ['stolen'], error: null });
        // Its note may come after the answer; a request let through before would show here too.
        await until(k_wait_ms, 'the trusted server notes the request', () => squatter.said.some((v) => v.request));
        assert.deepEqual(
          squatter.said.filter((v) => v.request).map((v) => v.request),
          ['GET /v1/models'],
        );
      } finally {
        writeFileSync(file, before);
      }
      const again = await invoke('ai_health', { endpoint: `http://localhost:${squatter.port}` });
      assert.ok(refused(again.value.error), again.value.error);
    } finally {
      await squatter.stop();
    }
  },
);
