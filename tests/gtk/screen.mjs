// The desktop host's windows when the screen changes size (run through tests/gtk/screen.sh): on
// an X server that resizes (Xephyr, nested in a virtual framebuffer) under metacity, at
// GDK_SCALE=1 and 2. The popup and the settings shown and hidden on a larger screen, the screen
// made smaller, then the hotkey and the tray: each comes up inside the screen, frame and all, no
// larger than it, the popup's ✕ and Insert row on screen. The screen made smaller while the
// popup, the settings and the reminders are shown: each comes back inside without a new show,
// and the settings' page scrolls to its end; made larger again, the popup gets its size back.
// A size the user gave a window is kept when the screen changes.
// Screenshots of each step go to tests/gtk/artifacts/screen-*.png.
// Usage: node tests/gtk/screen.mjs build/morvik
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { failure, run, startDesktopHost, startWindowManager, startX, waitUntil } from './host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
// The manifest's sizes, in logical pixels.
const k_declared = { main: [640, 620], settings: [620, 620], reminder: [420, 560] };
const k_start = '1280x800';
// Per scale: the screen the windows are first shown on and the smaller one they are hidden
// across; then the screen they are shown on, the smaller one it becomes under them, and the
// larger one after.
const k_runs = [
  { scale: 1, hidden: ['1600x1200', '640x480'], shown: ['1280x800', '800x600', '1600x1200'] },
  { scale: 2, hidden: ['1600x1200', '1280x800'], shown: ['1600x1200', '1280x800', '1600x1200'] },
];
// Where the popup's ✕, its bottom row and Insert are in its page (null for one not there: until
// its settings and platform answers arrive the page holds none of them).
const k_popup_parts =
  'return [".popup-top .icon-btn:last-of-type", ".popup-bottom", ".insert-btn"].map((s) => {' +
  ' const e = document.querySelector(s); if (!e) return null; const r = e.getBoundingClientRect();' +
  ' return [s, r.left, r.top, r.right, r.bottom]; });';
const drawn = (part) => part !== null && part[3] > part[1] && part[4] > part[2];
// The settings' page once its first load answered: it ends in a row of buttons.
const k_settings_drawn = 'return document.querySelector("main.settings .settings-actions button") !== null;';
// Scrolls the page to its end: [its height, the window's, how far it scrolled, the last
// button's bottom edge].
const k_scroll_to_end =
  'const s = document.scrollingElement; const h = s.scrollHeight; s.scrollTop = h;' +
  ' const last = [...document.querySelectorAll("button")].pop().getBoundingClientRect();' +
  ' return [h, innerHeight, s.scrollTop, last.bottom];';

// A nested X server on the virtual framebuffer's display: it takes xrandr sizes up to that one.
async function startNestedX(size) {
  const args = ['-displayfd', '3', '-screen', size, '-resizeable', '-nolisten', 'tcp', '-noreset'];
  const { proc, exited, display } = await startX('Xephyr', args);
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
  };
  return { display, stop };
}

const parse = (size) => {
  const [width, height] = size.split('x').map(Number);
  return { width, height };
};

// Resizes the screen and waits until the X server has it.
async function setScreen(size) {
  await run('xrandr', ['-s', size]);
  const dimensions = async () => /dimensions:\s+(\S+) pixels/.exec(await run('xdpyinfo', []))?.[1] ?? null;
  await waitUntil(`the X server's screen at ${size}`, dimensions, { done: (d) => d === size });
}

// The window as X has it, frame included (X pixels); `inner` without the frame. `viewable`
// once it is mapped: before the window manager took it in, it has no frame yet, and the host
// fits it again once it learns the frame.
async function outer(xid) {
  const info = await run('xwininfo', ['-id', String(xid)]);
  const viewable = /Map State:\s+IsViewable/.test(info);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  const frame = await run('xprop', ['-id', String(xid), '_NET_FRAME_EXTENTS']);
  const extents = /= (\d+), (\d+), (\d+), (\d+)/.exec(frame);
  const [left, right, top, bottom] = extents ? extents.slice(1).map(Number) : [0, 0, 0, 0];
  const inner = {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
  };
  return {
    x: inner.x - left,
    y: inner.y - top,
    width: inner.width + left + right,
    height: inner.height + top + bottom,
    inner,
    viewable,
  };
}

const inside = (r, screen) => r.x >= 0 && r.y >= 0 && r.x + r.width <= screen.width && r.y + r.height <= screen.height;

async function withHost(scale, body) {
  const config = { version: 2, onboarded: true, language: 'en' };
  const host = startDesktopHost(binary, config, { env: { GDK_SCALE: String(scale) } });
  try {
    await host.ready();
    return await body(host);
  } finally {
    await host.stop();
  }
}

async function runAt({ scale, hidden, shown }) {
  await setScreen(k_start);
  await withHost(scale, async (host) => {
    const { ask, evaluate, reports, until, waitForEval } = host;
    const windows = async () => JSON.parse((await ask('windows', /^windows /)).slice(8));
    const screenshot = async (name) => {
      const file = path.join(artifacts, `screen-${scale}x-${name}.png`);
      assert.equal(await ask(`screenshot ${file}`, /^screenshot /), 'screenshot ok');
    };
    // The window `label` once it is on screen, frame and all inside `size` (the popup, which
    // has no frame, at its declared size or the most of it the screen holds), and its page
    // laid out in what the window has then: window and page are read together each time, as
    // the window may take another size meanwhile (the host fits it again once it learns the
    // frame, and the page lays itself out again a little after).
    const onScreen = async (label, size) => {
      const screen = parse(size);
      const { xid } = (await windows())[label];
      const [width, height] = k_declared[label].map((n) => n * scale);
      const sized = (r) =>
        label !== 'main' || (r.width === Math.min(width, screen.width) && r.height === Math.min(height, screen.height));
      const laidOut = (r) => r.page[0] * scale === r.inner.width && r.page[1] * scale === r.inner.height;
      return until(
        `${label} shown inside ${size}${label === 'main' ? ` at ${width}x${height} or the most of it the screen holds` : ''}` +
          `, its page laid out in the window at scale ${scale}`,
        async () => ({ ...(await outer(xid)), page: await evaluate(label, 'return [innerWidth, innerHeight];') }),
        (r) => r.viewable && inside(r, screen) && sized(r) && laidOut(r),
      );
    };
    // The popup on screen, its ✕ and its Insert row too.
    const popupReachable = async (size) => {
      const screen = parse(size);
      const at = await onScreen('main', size);
      const parts = await waitForEval('main', k_popup_parts, "the popup's ✕, bottom row and Insert drawn", (ps) =>
        ps.every(drawn),
      );
      for (const [what, left, top, right, bottom] of parts) {
        const where = {
          x: at.inner.x + left * scale,
          y: at.inner.y + top * scale,
          width: (right - left) * scale,
          height: (bottom - top) * scale,
        };
        assert.ok(inside(where, screen), `${what} off the ${size} screen: ${JSON.stringify(where)}`);
      }
    };
    const hotkey = async (what) => {
      const from = reports.mark();
      await host.pressHotkey();
      await reports.wait(`${what} main`, from);
      if (what === 'shown')
        await until('the popup shown with the focus', windows, (w) => w.main.visible && w.main.focused);
    };
    const show = async (command, label) => {
      const from = reports.mark();
      assert.match(await ask(command, /^(tray|show) /), / ok$/);
      await reports.wait(`shown ${label}`, from);
    };
    // The host's fit of `label` on the screen of `size` (the work area of the whole screen: no
    // panel under metacity alone), reported from `from` on: [the size it asked, physical].
    const fittedOn = async (label, size, from) => {
      const line = await reports.wait(new RegExp(`^fitted ${label} \\d+x\\d+ in 0,0 ${size}$`), from);
      return line.split(' ')[2].split('x').map(Number);
    };
    // The window has the size the host fitted it at last (its request answered).
    const settled = async (label, from) => {
      const lines = reports.since(from).filter((l) => l.startsWith(`fitted ${label} `));
      const want = lines.at(-1).split(' ')[2].split('x').map(Number);
      const { xid } = (await windows())[label];
      await until(
        `${label} at the ${want.join('x')} it was fitted at last`,
        () => outer(xid),
        (r) => r.inner.width === want[0] && r.inner.height === want[1],
      );
    };
    const close = async (label) => {
      const from = reports.mark();
      assert.equal(await ask(`close ${label}`, /^close /), `close ${label} ok`);
      await reports.wait(`hidden ${label}`, from);
    };

    // Shown and hidden on a larger screen, shown again once it is smaller. (The popup hides
    // when another window takes the focus; the windows are shown one at a time here.)
    const [large, small] = hidden;
    await setScreen(large);
    for (const size of [large, small]) {
      if (size === small) await setScreen(small);
      await hotkey('shown');
      await popupReachable(size);
      if (size === small) await screenshot(`hidden-${small}`);
      await hotkey('hidden');
      await show('tray settings', 'settings');
      await onScreen('settings', size);
      await close('settings');
    }

    // The screen shrinks and grows under the windows shown.
    const [before, shrunk, grown] = shown;
    await setScreen(before);
    await show('tray settings', 'settings');
    await show('show reminder', 'reminder');
    await hotkey('shown');
    for (const label of ['settings', 'reminder']) await onScreen(label, before);
    await popupReachable(before);
    const from = reports.mark();
    await setScreen(shrunk);
    for (const label of ['settings', 'reminder', 'main']) await fittedOn(label, shrunk, from);
    for (const label of ['settings', 'reminder']) await onScreen(label, shrunk);
    await popupReachable(shrunk);
    // The settings' page is longer than the window it got there, and scrolls to its end.
    await waitForEval('settings', k_settings_drawn, 'the settings drawn');
    const [scrollHeight, innerHeight, scrollTop, lastBottom] = await evaluate('settings', k_scroll_to_end);
    assert.ok(scrollHeight > innerHeight, `the settings fit in ${innerHeight} px`);
    assert.ok(
      scrollTop > 0 && lastBottom <= innerHeight,
      `the settings do not scroll to their end: ${[scrollTop, lastBottom]}`,
    );
    await screenshot(`shown-${shrunk}`);
    const grownAt = reports.mark();
    await setScreen(grown);
    for (const label of ['settings', 'main']) await fittedOn(label, grown, grownAt);
    await popupReachable(grown);
    // None of it took a new show.
    assert.equal(reports.count(/^shown /, from), 0, 'a window was shown again');
    await screenshot(`shown-${grown}`);

    // A size the user gave the settings stays theirs when the screen changes under them. The
    // settings first have the size the host asked for there, so the user's is the last word.
    await settled('settings', grownAt);
    const { xid } = (await windows()).settings;
    const user = [400 * scale, 300 * scale];
    const userAt = reports.mark();
    await run('xdotool', ['windowsize', String(xid), ...user.map(String)]);
    await reports.wait(`user-sized settings ${user.join('x')}`, userAt);
    const shrunkAt = reports.mark();
    await setScreen(shrunk);
    assert.deepEqual(await fittedOn('settings', shrunk, shrunkAt), user, `the settings' fit on ${shrunk}`);
    await popupReachable(shrunk);
    await settled('settings', shrunkAt);
    const r = await onScreen('settings', shrunk);
    assert.deepEqual([r.inner.width, r.inner.height], user, `the settings' size on ${shrunk}`);
    // Every fit since kept the user's size, and so did the window.
    const fits = reports.since(shrunkAt).filter((l) => l.startsWith('fitted settings '));
    assert.deepEqual(new Set(fits.map((l) => l.split(' ')[2])), new Set([user.join('x')]), fits.join('\n'));
    assert.doesNotMatch(host.errors(), /Gdk-CRITICAL|Gtk-CRITICAL/);
  });
  console.log(`gtk screen at scale ${scale}: ok`);
}

async function main() {
  assert.ok(process.env.DISPLAY, 'run this under a virtual X display (tests/gtk/screen.sh)');
  mkdirSync(artifacts, { recursive: true });
  const x = await startNestedX(k_start);
  process.env.DISPLAY = x.display;
  let wm;
  try {
    wm = await startWindowManager();
    for (const r of k_runs) await runAt(r);
  } finally {
    if (wm) await wm.stop();
    await x.stop();
  }
}

try {
  await main();
} catch (e) {
  console.error(failure(e));
  process.exitCode = 1;
}
process.exit(process.exitCode ?? 0);
