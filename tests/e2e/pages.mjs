// A window's page with a lasting IPC connection of its own, for tests that wait for events and
// channel messages while they act from outside.
import assert from 'node:assert/strict';

import { gotoWindow } from './harness.mjs';

const k_wait_ms = 15_000;

// Loads the page of `label` and resolves once its own bridge is connected (it got its window
// state), so a connection opened afterwards is the one the window keeps.
export async function openPage(browser, app, label = 'main') {
  const page = await browser.context.newPage();
  const connected = new Promise((resolve) => {
    page.on('websocket', (ws) => {
      ws.on('framereceived', ({ payload }) => {
        if (JSON.parse(String(payload)).kind === 'window') resolve();
      });
    });
  });
  const res = await gotoWindow(page, app, label);
  assert.equal(res.status(), 200);
  let timer;
  await Promise.race([
    connected,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the ${label} page did not connect`)), k_wait_ms);
    }),
  ]).finally(() => clearTimeout(timer));
  // The address holds no token: a second connection takes the pages' one from the launch file.
  return { page, label: new URL(page.url()).searchParams.get('window'), token: app.token };
}

// Opens a connection inside `page` (same origin) that records every frame it receives. The page's
// own bridge is replaced by it.
export async function connectIpc({ page, label, token }) {
  await page.evaluate(
    ({ label, token }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?window=${label}&token=${token}`);
        window.__e2e = { ws, frames: [] };
        ws.onmessage = (ev) => window.__e2e.frames.push(JSON.parse(ev.data));
        ws.onopen = () => resolve();
        ws.onerror = () => reject(new Error('WebSocket error'));
      }),
    { label, token },
  );
  let nextId = 1;
  const frames = () => page.evaluate(() => window.__e2e.frames);
  // Waits until a frame matching `match` (a plain object of fields) arrived; every frame so far.
  const waitFor = async (match, what) => {
    await page
      .waitForFunction((m) => window.__e2e.frames.some((f) => Object.entries(m).every(([k, v]) => f[k] === v)), match, {
        timeout: k_wait_ms,
        polling: 20,
      })
      .catch(() => {
        throw new Error(`timed out waiting for ${what ?? JSON.stringify(match)}`);
      });
    return frames();
  };
  // Sends one invoke and waits for its answer; the answer frame and every frame so far.
  const invoke = async (cmd, args = {}) => {
    const id = nextId++;
    await page.evaluate((f) => window.__e2e.ws.send(JSON.stringify(f)), { kind: 'invoke', id, cmd, args });
    const all = await waitFor({ kind: 'answer', id }, `the answer to ${cmd}`);
    return { id, answer: all.find((f) => f.kind === 'answer' && f.id === id), frames: all };
  };
  return { frames, waitFor, invoke };
}

// The value of a successful answer; fails the test with the error text otherwise.
export function valueOf({ answer }) {
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}
