// End-to-end: another local user (uid 65534) tries to shut the user out instead of getting in:
// a flood of connections, cookies set for 127.0.0.1 by a page on another port, folders made
// first at the names a start falls back to, and a settings folder that is a link to its own.
// The user's windows open and answer within a second, and the start goes on or says why not.
// Usage: node tests/e2e/other_user_flood.test.mjs build/morvik (as root, so that the other user
// can be played).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { browserStartedOn, control, gotoWindow, startAsAccount, startMorvik, until } from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_wait_ms = 15_000;
const k_nobody = 65534;
const k_second_ms = 1000;
const k_as_root = { skip: process.getuid() !== 0 && 'playing another user needs root' };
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
const k_settings = { 'config.json': { version: 2, onboarded: true, theme: 'light' }, 'action_items.json': k_items };

const asOtherUser = (source, args) => startAsAccount(k_nobody, source, args);

// Eight workers connecting and closing as fast as they can, half of them leaving half a request
// behind, until `count` connections were made or `ms` passed. Prints how each was answered.
const k_flood = String.raw`
import net from 'node:net';
const [port, count, ms] = process.argv.slice(1).map(Number);
const answers = {};
let made = 0;
const end = Date.now() + ms;
const one = (half) =>
  new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let head = '';
    const done = (what) => {
      answers[what] = (answers[what] ?? 0) + 1;
      socket.destroy();
      resolve();
    };
    socket.setTimeout(5000, () => done('held'));
    socket.on('connect', () => {
      if (half) socket.write('GET /?window=main HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\n');
      else socket.destroy();
    });
    socket.on('data', (d) => {
      head += d;
      if (head.includes('\r\n')) done(head.split(' ')[1]);
    });
    socket.on('close', () => done(half ? 'closed' : 'dropped'));
    socket.on('error', () => {});
  });
const worker = async (half) => {
  while (made < count && Date.now() < end) {
    made++;
    await one(half);
  }
};
console.log(JSON.stringify({ flooding: true }));
await Promise.all(Array.from({ length: 8 }, (_, i) => worker(i % 2 === 0)));
console.log(JSON.stringify({ made, answers }));
`;

// A page on a port of its own that sets cookies for 127.0.0.1: `count` persistent ones of
// `bytes` bytes, and one of the window's cookie name with junk in it.
const k_cookie_page = String.raw`
import http from 'node:http';
const [count, bytes, name] = [Number(process.argv[1]), Number(process.argv[2]), process.argv[3]];
const server = http.createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
  const cookies = Array.from({ length: count }, (_, i) => 'bomb' + i + '=' + 'b'.repeat(bytes) + '; Path=/; Max-Age=86400');
  if (req.url === '/junk') cookies.push(name + '=junk; Path=/; Max-Age=86400');
  res.setHeader('Set-Cookie', cookies);
  res.setHeader('Content-Type', 'text/html');
  res.end('<p>hello</p>');
});
server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
`;

let app;
let browser;

before(async () => {
  app = await startMorvik(binary, [], { settings: k_settings });
  // On a window the tests leave alone: each page of a window takes its place from the last.
  browser = await browserStartedOn(app.files.get('logs'));
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function rowsShown(page) {
  await page.locator('.reminder-desc', { hasText: 'Send the Q3 numbers to finance' }).waitFor({ timeout: k_wait_ms });
}

// How long `step` takes, in milliseconds.
async function timed(step) {
  const start = performance.now();
  await step();
  return performance.now() - start;
}

test(
  "a flood of the other user's connections leaves the user's loads and calls within a second",
  k_as_root,
  async () => {
    const page = await browser.context.newPage();
    try {
      assert.equal((await gotoWindow(page, app, 'reminder')).status(), 200);
      await rowsShown(page);
      const port = Number(new URL(app.origin).port);
      const flood = asOtherUser(k_flood, [port, 20_000, 10_000]);
      await until(k_wait_ms, 'the flood to start', () => flood.said.find((v) => v.flooding));
      const loads = [];
      const calls = [];
      for (let i = 0; i < 10; i++) {
        loads.push(
          await timed(async () => {
            assert.equal((await page.reload()).status(), 200);
            await rowsShown(page);
          }),
        );
        calls.push(await timed(() => control(app, 'GET', 'windows')));
      }
      await flood.exited;
      const { made, answers } = flood.said.find((v) => v.answers);
      assert.ok(made > 100, `only ${made} connections made`);
      // Every one of them refused or closed; none got a page, none was held to its timeout.
      assert.deepEqual(
        Object.keys(answers).filter((a) => !['403', 'closed', 'dropped'].includes(a)),
        [],
        JSON.stringify(answers),
      );
      for (const [what, times] of [
        ['page load', loads],
        ['control call', calls],
      ])
        assert.ok(Math.max(...times) < k_second_ms, `${what}s took ${times.map(Math.round).join(', ')} ms`);
    } finally {
      await page.close();
    }
  },
);

test("another port's cookies for 127.0.0.1 never lock the windows out", k_as_root, async () => {
  const port = Number(new URL(app.origin).port);
  const name = `morvik-${port}`;
  const context = await browser.context.browser().newContext();
  const page = await context.newPage();
  const pages = [];
  const cookiePage = async (count, bytes) => {
    const server = asOtherUser(k_cookie_page, [count, bytes, name]);
    pages.push(server);
    const { port: at } = await until(k_wait_ms, 'the cookie page to listen', () => server.said.find((v) => v.port));
    return at;
  };
  try {
    // Four persistent 4000-byte cookies: the window still loads, and its launch file too.
    const four = await cookiePage(4, 4000);
    await page.goto(`http://127.0.0.1:${four}/`);
    assert.equal((await gotoWindow(page, app, 'reminder')).status(), 200);
    await rowsShown(page);
    assert.equal((await page.reload()).status(), 200);

    // The window's cookie name with junk: the page names the file that opens it again.
    await page.goto(`http://127.0.0.1:${four}/junk`);
    const junk = await page.goto(app.urls.get('reminder'));
    assert.equal(junk.status(), 403);
    await page.getByText("This page needs this run's token").waitFor({ timeout: k_wait_ms });
    await page.locator('code', { hasText: app.files.get('reminder') }).waitFor({ timeout: k_wait_ms });
    assert.equal((await gotoWindow(page, app, 'reminder')).status(), 200);
    await rowsShown(page);

    // Past what a window takes: a page that says what happened and what to do.
    const many = await cookiePage(20, 4000);
    await page.goto(`http://127.0.0.1:${many}/`);
    assert.equal((await page.goto(app.urls.get('reminder'))).status(), 431);
    await page.getByText('Clear the cookies of 127.0.0.1').waitFor({ timeout: k_wait_ms });
    await context.clearCookies();
    assert.equal((await gotoWindow(page, app, 'reminder')).status(), 200);
    await rowsShown(page);
  } finally {
    await context.close();
    for (const server of pages) await server.stop();
  }
});

// ---- the start's folders ----

// A folder made by the other user (mode `mode`) at `path`.
function theirFolder(path, mode = 0o755) {
  mkdirSync(path, { recursive: true });
  chownSync(path, k_nobody, k_nobody);
  chmodSync(path, mode);
  return path;
}

// Starts Morvik in `env`: the run once its windows are printed, or the exit and its message.
async function startIn(env, settings = k_settings) {
  try {
    return { run: await startMorvik(binary, [], { settings, env }) };
  } catch (e) {
    return { failed: e.message };
  }
}

test('folders the other user made first at the names a start falls back to never stop it', k_as_root, async () => {
  const root = mkdtempSync(join(tmpdir(), 'morvik-squat-'));
  chmodSync(root, 0o755);
  try {
    // A shared temporary folder, sticky as /tmp is, where the other user took the lock folder's
    // name, once as a folder and once as a link.
    const shared = join(root, 'tmp');
    mkdirSync(shared);
    chmodSync(shared, 0o1777);
    const squat = join(shared, `dev.morvik.assistant-${process.getuid()}`);
    const own = join(root, 'own-cache');
    mkdirSync(own, { mode: 0o700 });
    const group = join(root, 'group-cache');
    mkdirSync(group);
    chmodSync(group, 0o775);
    symlinkSync(own, join(root, 'linked-cache'));
    const theirs = theirFolder(join(root, 'their-cache'));
    const cases = [
      { what: 'a cache folder that is a link to the own', cache: join(root, 'linked-cache') },
      { what: 'a cache folder the group may write', cache: group },
      { what: "another account's cache folder, the name taken by a folder", cache: theirs, plant: 'folder' },
      { what: "another account's cache folder, the name taken by a link", cache: theirs, plant: 'link' },
    ];
    for (const c of cases) {
      rmSync(squat, { recursive: true, force: true });
      if (c.plant === 'folder') theirFolder(squat, 0o700);
      if (c.plant === 'link') spawnSync('ln', ['-s', theirs, squat], { uid: k_nobody, gid: k_nobody });
      const env = { XDG_RUNTIME_DIR: undefined, XDG_CACHE_HOME: c.cache, TMPDIR: shared };
      const first = await startIn(env);
      assert.ok(first.run, `${c.what}: ${first.failed}`);
      try {
        // The next start with the same settings finds the same lock.
        const second = spawnSync(binary, ['--host', 'web', '--port', '0'], {
          env: { ...first.run.env, XDG_RUNTIME_DIR: '', XDG_CACHE_HOME: c.cache, TMPDIR: shared },
          encoding: 'utf8',
          timeout: k_wait_ms,
        });
        assert.match(second.stderr, /Morvik is already running/, `${c.what}: ${second.stderr}`);
      } finally {
        await first.run.stop();
      }
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("a settings folder that is a link to the other user's folder is refused with the reason", k_as_root, async () => {
  const root = mkdtempSync(join(tmpdir(), 'morvik-linked-'));
  try {
    const theirs = theirFolder(join(root, 'theirs'));
    writeFileSync(
      join(theirs, 'config.json'),
      JSON.stringify({ version: 2, onboarded: true, trustedServerUid: k_nobody }),
    );
    const home = join(root, 'home');
    mkdirSync(join(home, 'config'), { recursive: true });
    symlinkSync(theirs, join(home, 'config', 'dev.morvik.assistant'));
    const started = spawnSync(binary, ['--host', 'web', '--port', '0'], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') },
      encoding: 'utf8',
      timeout: k_wait_ms,
    });
    assert.notEqual(started.status, 0);
    assert.match(
      started.stderr,
      /is not used: another account could change it \(.* belongs to uid 65534\)/,
      started.stderr,
    );
    assert.doesNotMatch(started.stdout, /^window /m);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// ---- a flood's cost ----

test('a launch file still opens the window while the flood runs', k_as_root, async () => {
  const port = Number(new URL(app.origin).port);
  const flood = asOtherUser(k_flood, [port, 5_000, 5_000]);
  const page = await browser.context.newPage();
  try {
    await until(k_wait_ms, 'the flood to start', () => flood.said.find((v) => v.flooding));
    const opened = await timed(async () => {
      await page.goto(pathToFileURL(app.files.get('main')).href);
      await page.waitForURL(app.urls.get('main'), { timeout: k_wait_ms });
    });
    assert.ok(opened < k_second_ms, `the launch took ${Math.round(opened)} ms`);
  } finally {
    await page.close();
    await flood.exited;
  }
});
