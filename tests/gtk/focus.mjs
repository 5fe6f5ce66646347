// The popup's focus handed to another of the app's windows and straight back, as a window
// manager may do: the popup hides on a lost focus only when the focus stays away, so every
// time it is still shown and focused. Then the focus moved to the settings window for good
// hides it. Run through tests/gtk/focus.sh, under a window manager.
// Usage: node tests/gtk/focus.mjs build/morvik [rounds=10]
import assert from 'node:assert/strict';
import path from 'node:path';

import { askUntil, run, startDesktopHost, startWindowManager } from './host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const k_rounds = Number(process.argv[3] ?? 10);

// Keeps the window frames the page is handed, from now on.
const k_record_frames =
  'const ipc = window.__morvikIpc;' +
  ' if (!ipc.__record) { const deliver = ipc.deliver; ipc.__record = true;' +
  '  ipc.deliver = (frames) => { const n = deliver(frames); for (const f of frames) { const m = JSON.parse(f);' +
  '   if (m.kind === "window") { window.__windowFrames.push(m); window.__onFrame?.(); } } return n; }; }' +
  ' window.__windowFrames = []; return true;';

// Waits until the page holds the window as shown and focused in a frame built after the focus
// came back (the host builds each from the state as it then is, so the frame of the lost
// focus may say so too), lets its timers due run, and makes a round trip through the host: the
// page's hide for the lost focus, if it asked for one, has reached the host by then. Answers the
// frames seen.
const k_settle_page =
  'const frames = window.__windowFrames;' +
  ' const back = () => frames.length >= 2 && frames.at(-1).visible && frames.at(-1).focused;' +
  ' const got = await new Promise((resolve) => { const timer = setTimeout(() => resolve(false), 30000);' +
  '  window.__onFrame = () => { if (back()) { clearTimeout(timer); resolve(true); } }; window.__onFrame(); });' +
  ' window.__onFrame = null; if (!got) return { frames, back: false };' +
  ' for (let i = 0; i < 2; ++i) await new Promise((r) => setTimeout(r, 0));' +
  ' await new Promise((resolve) => { const ipc = window.__morvikIpc; const deliver = ipc.deliver;' +
  '  ipc.deliver = (list) => { const n = deliver(list); if (list.some((f) => JSON.parse(f).id === 4000000000)) { ipc.deliver = deliver; resolve(); } return n; };' +
  '  window.webkit.messageHandlers.morvik.postMessage(JSON.stringify({ kind: "invoke", id: 4000000000, cmd: "is_windows", args: {} })); });' +
  ' return { frames, back: true };';

// How long the focus stays on the other window, in seconds: none, and a few milliseconds, so
// that in some rounds the page is handed the lost focus before it comes back; shorter than the
// way of a hide from the page to the screen, which then hides rightly.
const k_gaps = ['0', '0.001', '0.002', '0.003', '0.004'];

async function main() {
  assert.ok(process.env.DISPLAY, 'run this under a virtual X display (tests/gtk/focus.sh)');
  const wm = await startWindowManager();
  const host = startDesktopHost(binary, { version: 2, onboarded: true, language: 'en' });
  const { reports } = host;
  const windows = async () => JSON.parse((await host.ask('windows', /^windows /)).slice('windows '.length));
  const xFocusOn = (xid) =>
    askUntil(
      () => run('xdotool', ['getwindowfocus']),
      (focused) => focused === String(xid),
    );
  try {
    await host.ready();
    // The settings window from the tray, then the popup over it, from the tray too.
    let from = reports.mark();
    assert.equal(await host.ask('tray settings', /^tray settings /), 'tray settings ok');
    await reports.wait('focused settings', from);
    from = reports.mark();
    assert.equal(await host.ask('tray suggest', /^tray suggest /), 'tray suggest ok');
    await reports.wait('shown main', from);
    const { main, settings } = await windows();
    await xFocusOn(main.xid);

    let lost = 0; // rounds in which the page was handed the lost focus
    for (let round = 0; round < k_rounds; ++round) {
      await host.evaluate('main', k_record_frames);
      from = reports.mark();
      // Both moves in one go, a few milliseconds apart at most.
      const gap = k_gaps[round % k_gaps.length];
      await run('xdotool', ['windowfocus', String(settings.xid), 'sleep', gap, 'windowfocus', String(main.xid)]);
      await reports.wait('blurred main', from);
      await reports.wait('focused main', from);
      const seen = await host.evaluate('main', k_settle_page);
      if (seen.frames.some((f) => !f.focused)) lost += 1;
      // A hide under way waits for the page's answer to a script: one more is answered after it.
      await host.evaluate('main', 'return true;');
      const said = reports.since(from).join('\n');
      assert.ok(
        seen.back,
        `round ${round} (${gap} s away): the page was not handed the focus back: ${JSON.stringify(seen.frames)}\n${said}`,
      );
      assert.ok(
        !/^hidden main$/m.test(said),
        `round ${round} (${gap} s away): the popup hid with the focus back:\n${said}`,
      );
      const now = await windows();
      assert.ok(now.main.visible && now.main.focused, `round ${round}: ${JSON.stringify(now.main)}\n${said}`);
      assert.equal(await run('xdotool', ['getwindowfocus']), String(main.xid), `round ${round}:\n${said}`);
    }

    // The focus moved on for good: the popup hides.
    from = reports.mark();
    await run('xdotool', ['windowfocus', String(settings.xid)]);
    await reports.wait('hidden main', from);
    assert.equal((await windows()).settings.visible, true);
    console.log(
      `focus: ${k_rounds} rounds away and back (the page told of the loss in ${lost}), the popup stayed; a focus that stayed away hid it`,
    );
  } finally {
    await host.stop();
    await wm.stop();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
