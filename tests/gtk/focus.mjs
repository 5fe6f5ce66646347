// The popup's focus handed to another of the app's windows and straight back, as a window
// manager may do: the popup hides on a lost focus only when the focus stays away, so each
// round whose focus the host saw back before the hide ends with the popup shown and focused,
// and a round that hid did so while the host saw the focus away. Then the focus moved to the
// settings window for good hides it. Run through tests/gtk/focus.sh, under a window manager.
// Usage: node tests/gtk/focus.mjs build/morvik [rounds=10]
import assert from 'node:assert/strict';
import path from 'node:path';

import { failure, run, startDesktopHost, startWindowManager } from './host.mjs';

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

// How long the focus is asked to stay on the other window, in seconds: none, and a few
// milliseconds, so that in some rounds the page is handed the lost focus before it comes back.
// The time that really passed is the host's to tell: on a busy machine it can be longer than
// the way of a hide from the page to the screen, and then the popup hides rightly.
const k_gaps = ['0', '0.001', '0.002', '0.003', '0.004'];

// The way back to a window already hidden: the X server refuses the focus to an unmapped one.
const refusedFocus = (e) => /BadMatch/.test(e.message) && /X_SetInputFocus/.test(e.message);

async function main() {
  assert.ok(process.env.DISPLAY, 'run this under a virtual X display (tests/gtk/focus.sh)');
  const wm = await startWindowManager();
  const host = startDesktopHost(binary, { version: 2, onboarded: true, language: 'en' });
  const { reports } = host;
  const windows = async () => JSON.parse((await host.ask('windows', /^windows /)).slice('windows '.length));
  const xFocusOn = (xid) =>
    host.until(
      `the X focus on ${xid}`,
      () => run('xdotool', ['getwindowfocus']),
      (focused) => focused === String(xid),
    );
  // The popup over the settings, from the tray, with the focus.
  const showPopup = async (xid) => {
    const from = reports.mark();
    assert.equal(await host.ask('tray suggest', /^tray suggest /), 'tray suggest ok');
    await reports.wait('shown main', from);
    await reports.wait('focused main', from);
    if (xid) await xFocusOn(xid);
  };
  try {
    await host.ready();
    const from = reports.mark();
    assert.equal(await host.ask('tray settings', /^tray settings /), 'tray settings ok');
    await reports.wait('focused settings', from);
    await showPopup();
    const { main, settings } = await windows();
    await xFocusOn(main.xid);

    let lost = 0; // rounds in which the page was handed the lost focus
    const away = []; // each round's time away as the host reported it, in ms, and its outcome
    for (let round = 0; round < k_rounds; ++round) {
      await host.evaluate('main', k_record_frames);
      const from = reports.mark();
      // Both moves in one go, a few milliseconds apart at most.
      const gap = k_gaps[round % k_gaps.length];
      const name = `round ${round} (asked ${gap} s away)`;
      let refused = false;
      try {
        await run('xdotool', ['windowfocus', String(settings.xid), 'sleep', gap, 'windowfocus', String(main.xid)]);
      } catch (e) {
        if (!refusedFocus(e)) throw e;
        refused = true;
      }
      await reports.wait('blurred main', from);
      const at = reports.indexOf(/^blurred main$/, from);
      // Whichever the host tells first: the focus back, or the popup hidden while it was away.
      await reports.wait(/^(focused|hidden) main$/, at);
      const back = reports.indexOf(/^focused main$/, at);
      const hidden = reports.indexOf(/^hidden main$/, at);
      if (hidden >= 0 && (back < 0 || hidden < back)) {
        // It hid within the time away, as the host saw it: the hide was right.
        const ms = reports.timeOf(hidden) - reports.timeOf(at);
        away.push(
          `${gap} s asked: hid ${ms.toFixed(1)} ms after the blur, the focus still away` +
            (refused ? ' (the way back refused)' : ''),
        );
        await host.until('the popup hidden', windows, (w) => !w.main.visible);
        await showPopup(main.xid);
        continue;
      }
      assert.ok(
        !refused,
        `${name}: the way back was refused, yet the popup did not hide:\n${reports.since(from).join('\n')}`,
      );
      away.push(`${gap} s asked: back after ${(reports.timeOf(back) - reports.timeOf(at)).toFixed(1)} ms`);
      const seen = await host.evaluate('main', k_settle_page);
      if (seen.frames.some((f) => !f.focused)) lost += 1;
      // A hide under way waits for the page's answer to a script: one more is answered after it.
      await host.evaluate('main', 'return true;');
      const said = reports.since(from).join('\n');
      assert.ok(seen.back, `${name}: the page was not handed the focus back: ${JSON.stringify(seen.frames)}\n${said}`);
      assert.ok(!/^hidden main$/m.test(said), `${name}: the popup hid with the focus back:\n${said}`);
      const now = await windows();
      assert.ok(now.main.visible && now.main.focused, `${name}: ${JSON.stringify(now.main)}\n${said}`);
      assert.equal(await run('xdotool', ['getwindowfocus']), String(main.xid), `${name}:\n${said}`);
    }
    const stayed = away.filter((a) => a.includes(' back after ')).length;
    // A round whose focus came back first shows the stay; none at all would show nothing.
    assert.ok(stayed > 0, `the popup hid in every round, the focus away longer than its hide:\n${away.join('\n')}`);

    // The focus moved on for good: the popup hides.
    const last = reports.mark();
    await run('xdotool', ['windowfocus', String(settings.xid)]);
    await reports.wait('hidden main', last);
    assert.equal((await windows()).settings.visible, true);
    console.log(
      `focus: ${k_rounds} rounds away and back; the popup stayed in the ${stayed} whose focus came back first` +
        ` (the page told of the loss in ${lost}), hid in ${k_rounds - stayed} while the focus was away;` +
        ` a focus that stayed away hid it\n  ${away.join('\n  ')}`,
    );
  } finally {
    await host.stop();
    await wm.stop();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(failure(e));
    process.exit(1);
  },
);
