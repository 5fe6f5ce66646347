// End-to-end: the real executable's web host driven by Debian's chromium.
// Usage: node tests/e2e/run.mjs build/morvik
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { basename, dirname } from 'node:path';
import { after, before, test } from 'node:test';

import { control, gotoWindow, invokeFromPage, k_labels, launchBrowser, startMorvik, within } from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
let app;
let browser;

before(async () => {
  app = await startMorvik(binary);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// Loads a window's page and waits until its own bridge has received the window state.
async function openWindow(label) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const windowFrame = new Promise((resolve) => {
    page.on('websocket', (ws) => {
      ws.on('framereceived', ({ payload }) => {
        const frame = JSON.parse(String(payload));
        if (frame.kind === 'window') resolve(frame);
      });
    });
  });
  const res = await gotoWindow(page, app, label);
  assert.equal(res.status(), 200);
  return { page, errors, windowFrame };
}

test('every window page loads, renders and connects its bridge', async () => {
  for (const label of k_labels) {
    const { page, errors, windowFrame } = await openWindow(label);
    const frame = await within(10_000, `the ${label} page's bridge gets its window state`, windowFrame);
    assert.equal(typeof frame.visible, 'boolean', label);
    assert.equal(typeof frame.focused, 'boolean', label);
    await page.waitForFunction(() => document.getElementById('root')?.childElementCount > 0);
    assert.deepEqual(errors, [], label);
    await page.close();
  }
});

test('the main page gets answers to its invokes and the events it listens to', async () => {
  const { page } = await openWindow('main');
  const frames = await invokeFromPage(page, 'main', app.token, [
    { id: 1, cmd: 'fw:event.listen', args: { event: 'e2e-ping' } },
    { id: 2, cmd: 'fw:event.emit', args: { event: 'e2e-ping', payload: { n: 7 } } },
    { id: 3, cmd: 'no_such_command', args: {} },
    { id: 4, cmd: 'is_windows', args: {} },
  ]);
  const answers = new Map(frames.filter((f) => f.kind === 'answer').map((f) => [f.id, f]));
  assert.equal(answers.get(1).ok, true);
  assert.equal(typeof answers.get(1).value, 'number');
  assert.equal(answers.get(2).ok, true);
  assert.equal(answers.get(3).ok, false);
  assert.match(answers.get(3).error, /no_such_command/);
  assert.deepEqual(answers.get(4), { kind: 'answer', id: 4, ok: true, value: false });
  const events = frames.filter((f) => f.kind === 'event');
  assert.deepEqual(events, [{ kind: 'event', event: 'e2e-ping', payload: { n: 7 } }]);
  await page.close();
});

test("the logs page's framework commands are refused, its own commands answered", async () => {
  const { page } = await openWindow('logs');
  const before = await control(app, 'GET', 'windows');
  assert.equal(before.status, 200);
  const frames = await invokeFromPage(page, 'logs', app.token, [
    { id: 1, cmd: 'fw:window.hide', args: {} },
    { id: 2, cmd: 'fw:event.listen', args: { event: 'log-line' } },
    { id: 3, cmd: 'get_logs_since', args: { after: 0 } },
    { id: 4, cmd: 'load_config', args: {} },
  ]);
  const answers = new Map(frames.filter((f) => f.kind === 'answer').map((f) => [f.id, f]));
  for (const id of [1, 2]) {
    assert.equal(answers.get(id).ok, false, `invoke ${id} should be refused`);
    assert.equal(typeof answers.get(id).error, 'string');
  }
  for (const id of [3, 4]) assert.equal(answers.get(id).ok, true, JSON.stringify(answers.get(id)));
  const after = await control(app, 'GET', 'windows');
  assert.deepEqual(after.body, before.body);
  await page.close();
});

test('a page of another origin cannot open the IPC connection', async () => {
  const page = await browser.context.newPage();
  await page.goto('about:blank');
  const outcome = await page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => resolve('open');
        ws.onerror = () => resolve('refused');
      }),
    `ws://${new URL(app.origin).host}/ipc?window=main&token=${app.token}`,
  );
  assert.equal(outcome, 'refused');
  await page.close();
});

test('the tray restart relaunches the process in place on the same port, where an open page reloads', async () => {
  const { page, windowFrame } = await openWindow('main');
  await within(10_000, 'the main page connects', windowFrame);
  const old = { origin: app.origin, token: app.token, scriptToken: app.scriptToken, file: app.files.get('main') };
  const relaunched = app.nextUrls();
  // The process may be replaced before this answer is out; the new URLs are what count.
  await control(app, 'POST', 'tray', { id: 'restart' }).catch(() => {});
  await relaunched;
  // The listening socket was handed over (the port never went free), and with it the pages'
  // token that the tab's cookie holds; the scripts get a new one.
  assert.equal(app.origin, old.origin);
  assert.equal(app.token, old.token);
  assert.notEqual(app.scriptToken, old.scriptToken);
  const stale = await fetch(`${old.origin}/control/windows?token=${old.scriptToken}`);
  assert.equal(stale.status, 403);
  // The old image's launch files went with it.
  assert.equal(existsSync(dirname(old.file)), false);
  assert.notEqual(dirname(app.files.get('main')), dirname(old.file));
  // The same program under its own name, with the arguments it was started with.
  assert.equal(readFileSync(`/proc/${app.pid}/comm`, 'utf8').trim(), basename(binary));
  assert.equal(readFileSync(`/proc/${app.pid}/cmdline`, 'utf8').split('\0')[0], binary);
  // The page open before the restart reloads into the new image and connects.
  const reconnected = new Promise((resolve) => {
    page.on('websocket', (ws) => {
      ws.on('framereceived', ({ payload }) => {
        if (JSON.parse(String(payload)).kind === 'window') resolve();
      });
    });
  });
  assert.equal((await page.reload()).status(), 200);
  await within(10_000, 'the reloaded main page connects', reconnected);
  await page.close();
});
