// End-to-end: the popup hotkey with Slack in front on a second display, pressed through the
// control surface. Usage: node tests/e2e/popup.test.mjs build/morvik
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { control, gotoWindow, k_popup_hotkey, launchBrowser, startMorvik } from './harness.mjs';
import { connectIpc, openPage, valueOf } from './pages.mjs';

const binary = process.argv[2] ?? 'build/morvik';

// A 2880 × 1800 display at scale 2 (1440 × 900 points) with the pointer on it, and a
// 1920 × 1080 display at scale 1 to its right holding Slack's window, centred at (3600, 500).
const k_scene = {
  format: 'simdesk/1',
  processes: [{ pid: 4101, name: 'Slack' }],
  frontmost: 4101,
  pointer: { x: 720, y: 450 },
  displays: [
    { x: 0, y: 0, w: 2880, h: 1800, scale: 2 },
    { x: 2880, y: 0, w: 1920, h: 1080, scale: 1 },
  ],
  apps: [
    {
      pid: 4101,
      windows: [
        {
          id: 'slack-main',
          role: 'AXWindow',
          title: 'general - Acme - Slack',
          frame: { x: 3000, y: 100, w: 1200, h: 800 },
        },
      ],
    },
  ],
};
// Centred on the second display: 2880 + (1920 − 640) / 2 and (1080 − 620) / 2.
const k_popup_at = { x: 3520, y: 230 };

let app;
let browser;

before(async () => {
  app = await startMorvik(binary, [], { settings: { 'config.json': { version: 2, onboarded: true } } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// The journal lines after the last mark with that label.
async function journalSince(label) {
  const { body } = await control(app, 'GET', 'desktop');
  const at = body.journal.findLastIndex((l) => l.ev === 'mark' && l.label === label);
  assert.notEqual(at, -1, `no mark ${label}`);
  return body.journal.slice(at + 1);
}

test('a refused scene keeps the desktop; a good one replaces it', async () => {
  const typo = { ...k_scene, frontmost: 1, trustd: false };
  const refused = await control(app, 'POST', 'scene', typo);
  assert.equal(refused.status, 400);
  assert.match(refused.body.error, /trustd/);
  assert.equal((await control(app, 'GET', 'desktop')).body.state.frontmost, null);

  assert.equal((await control(app, 'POST', 'scene', k_scene)).status, 200);
  const { body } = await control(app, 'GET', 'desktop');
  assert.equal(body.state.frontmost, 4101);
  assert.equal(body.journal[0].ev, 'scene');
});

test('the hotkey shows the popup on the display of Slack\'s window with "popup-shown"', async () => {
  const main = await openPage(browser, app);
  const ipc = await connectIpc(main);
  valueOf(await ipc.invoke('fw:event.listen', { event: 'popup-shown' }));
  assert.equal((await control(app, 'POST', 'desktop', { mark: 'press' })).status, 200);

  const pressed = await control(app, 'POST', 'hotkey', k_popup_hotkey);
  assert.deepEqual(pressed, { status: 200, body: { delivered: true } });
  const frames = await ipc.waitFor({ kind: 'event', event: 'popup-shown' });
  assert.deepEqual(
    frames.filter((f) => f.kind === 'event'),
    [{ kind: 'event', event: 'popup-shown', payload: { trigger: 'hotkey' } }],
  );

  const { body: windows } = await control(app, 'GET', 'windows');
  assert.equal(windows.main.visible, true);
  assert.deepEqual({ x: windows.main.x, y: windows.main.y }, k_popup_at);
  assert.equal(valueOf(await ipc.invoke('get_detected_source')), 'slack');
  const lookups = (await journalSince('press')).filter((l) => l.ev === 'pgrep').map((l) => l.name);
  assert.equal(lookups[0], 'Slack');
  await main.page.close();
});

// In the page before its script: its "popup-shown" listens are held back until released, as
// when the hotkey is pressed while the page is still starting.
function holdShowListens() {
  const held = (window.__held = []);
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    send(data) {
      const f = JSON.parse(data);
      if (!window.__released && f.cmd === 'fw:event.listen' && f.args?.event === 'popup-shown')
        held.push(() => super.send(data));
      else super.send(data);
    }
  };
  window.__release = () => {
    window.__released = true;
    for (const send of held.splice(0)) send();
  };
}

test("a hotkey pressed before the popup's page listens reads the app in front", async () => {
  const demo = new URL('../../demo/desktop.json', import.meta.url).pathname;
  const early = await startMorvik(binary, ['--scene', demo], {
    settings: { 'config.json': { version: 2, onboarded: true } },
  });
  const page = await browser.context.newPage();
  try {
    await page.addInitScript(holdShowListens);
    await gotoWindow(page, early, 'main');
    // The window root's listen and the popup view's two.
    await page.waitForFunction(() => window.__held.length === 3, null, { timeout: 15_000 });
    assert.deepEqual(await control(early, 'POST', 'hotkey', k_popup_hotkey), {
      status: 200,
      body: { delivered: true },
    });
    await page.evaluate(() => window.__release());
    await page.waitForSelector('.popup :text("design-review")', { timeout: 15_000 });
    assert.equal(await page.locator('.source-picker').count(), 0);
    assert.equal(await page.locator('.source-chip').innerText(), 'Slack');
  } finally {
    await page.close();
    await early.stop();
  }
});

// The clock runs on from where it was put, so an answer lies within a minute after it.
function near(answer, time) {
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  const ahead = Date.parse(answer.body.now) - Date.parse(time);
  assert.ok(ahead >= 0 && ahead < 60_000, `${answer.body.now} is not just after ${time}`);
}

test('the clock can be set and moved', async () => {
  near(await control(app, 'POST', 'clock', { set: '2026-01-05T17:29:50+07:00' }), '2026-01-05T17:29:50+07:00');
  near(await control(app, 'POST', 'clock', { advance_seconds: 86_400 }), '2026-01-06T17:29:50+07:00');
  assert.equal((await control(app, 'POST', 'clock', { set: 'tomorrow' })).status, 400);
});

test('a writer that loses its reader gets an error instead of ending the process', () => {
  // SIGPIPE (13) is in the ignored set: bit 12 of SigIgn.
  const status = readFileSync(`/proc/${app.pid}/status`, 'utf8');
  const ignored = BigInt(`0x${/^SigIgn:\s*([0-9a-f]+)$/m.exec(status)[1]}`);
  assert.equal((ignored >> 12n) & 1n, 1n);
});
