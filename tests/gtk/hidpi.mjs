// The desktop host on a HiDPI screen, and its display lost (run through tests/gtk/smoke.sh,
// after smoke.mjs, under a session bus of its own). On an X server of its own, 1920 x 1080
// under metacity, with GDK_SCALE=2 (960 x 540 logical, as a desktop's 200 % sets it): every
// window is drawn at its declared logical size (twice that in X pixels) or, where the screen is
// smaller, at what fits; the popup's ✕ and Insert row lie on the screen; the hotkey shows the
// popup with the focus, and no window is activated without an event time. Then the X server
// ends under the running host: one line on standard error names the display lost, the host
// ends with status 1 and its files are whole, and no tray icon file is left behind (nor the
// one a run that was killed left).
// Usage: node tests/gtk/hidpi.mjs build/morvik
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { askUntil, failure, k_wait_ms, labels, run, startDesktopHost, startWindowManager, startX } from './host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const k_screen = { width: 1920, height: 1080 };
const k_scale = 2;
// The manifest's sizes, in logical pixels.
const k_declared = { main: [640, 620], settings: [620, 620], reminder: [420, 560], logs: [700, 560] };
// The tray icon's folder of a run, `icon.png` in it.
const k_icon = /^dev\.morvik\.assistant-tray-(\d+)-[A-Za-z0-9]{6}$/;

// An X server of this test's own (it is ended under the host), on a display number it picks.
function startXServer() {
  return startX('Xvfb', [
    '-displayfd',
    '3',
    '-screen',
    '0',
    `${k_screen.width}x${k_screen.height}x24`,
    '-nolisten',
    'tcp',
  ]);
}

// A pid no process has now: what a run killed long ago had.
function deadPid() {
  for (let pid = 4_000_000; ; --pid) if (!existsSync(`/proc/${pid}`)) return pid;
}

const xGeometry = async (xid) => {
  const info = await run('xwininfo', ['-id', String(xid)]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
    // Before the window manager took it in, it has no frame, and the host fits it again once
    // it learns the frame.
    viewable: /Map State:\s+IsViewable/.test(info),
  };
};

async function main() {
  const x = await startXServer();
  process.env.DISPLAY = x.display;
  const runtime = mkdtempSync(path.join(tmpdir(), 'morvik-runtime-'));
  // The icon a killed run left: removed at the next start.
  const stale = path.join(runtime, `dev.morvik.assistant-tray-${deadPid()}-Ab12Cd`);
  mkdirSync(stale, { mode: 0o700 });
  writeFileSync(path.join(stale, 'icon.png'), 'left by a killed run');
  let wm;
  let host;
  try {
    wm = await startWindowManager();
    host = startDesktopHost(
      binary,
      { version: 2, onboarded: true },
      { env: { GDK_SCALE: String(k_scale), XDG_RUNTIME_DIR: runtime } },
    );
    const { reports, ask, evaluate, exited } = host;
    const windows = async () => JSON.parse((await ask('windows', /^windows /)).slice('windows '.length));
    const until = askUntil;
    await host.ready();

    // The tray icon's file is there while the host runs, in a folder of its own only this user
    // can enter; the killed run's is gone.
    const folders = readdirSync(runtime).filter((f) => k_icon.test(f));
    assert.deepEqual(
      folders.map((f) => k_icon.exec(f)[1]),
      [String(host.proc.pid)],
    );
    assert.equal(statSync(path.join(runtime, folders[0])).mode & 0o777, 0o700);
    assert.deepEqual(readdirSync(path.join(runtime, folders[0])), ['icon.png']);

    // Every window at its size: the page gets its declared logical size (the height only as
    // much as the screen holds), and X draws it at twice that.
    let from = reports.mark();
    assert.equal(await ask('tray settings', /^tray settings /), 'tray settings ok');
    for (const label of ['reminder', 'logs']) assert.equal(await ask(`show ${label}`, /^show /), `show ${label} ok`);
    for (const label of ['settings', 'reminder', 'logs']) await reports.wait(`shown ${label}`, from);
    from = reports.mark();
    await host.pressHotkey();
    await reports.wait('shown main', from);
    // The hotkey shows the popup with the focus.
    const shown = await until(windows, (w) => w.main.focused);
    assert.equal(await run('xdotool', ['getwindowfocus', 'getwindowname']), 'Morvik');
    // Each window is read until the window manager took it in and the host fitted it with its
    // frame, and the page laid itself out in what it got: window, X size and page together.
    for (const label of labels) {
      const [width, height] = k_declared[label];
      const wrong = ({ w, xs, inner }) => [
        ...(w.visible ? [] : ['not visible']),
        ...(w.scale === k_scale ? [] : [`at scale ${w.scale}`]),
        ...(xs.viewable ? [] : ['not mapped']),
        ...(inner[0] === width ? [] : [`the page's width ${inner[0]}`]),
        ...(inner[1] <= height && inner[1] >= Math.min(height, k_screen.height / k_scale - 60)
          ? []
          : [`the page's height ${inner[1]}`]),
        ...(xs.width === inner[0] * k_scale && xs.height === inner[1] * k_scale ? [] : ["X size is not the page's"]),
        ...(w.width === xs.width && w.height === xs.height ? [] : ["the host's size is not X's"]),
        ...(xs.x >= 0 && xs.y >= 0 && xs.x + xs.width <= k_screen.width && xs.y + xs.height <= k_screen.height
          ? []
          : ['off the screen']),
      ];
      await host.until(
        `${label} drawn at its size, on the screen`,
        async () => {
          const w = (await windows())[label];
          return { w, xs: await xGeometry(w.xid), inner: await evaluate(label, 'return [innerWidth, innerHeight];') };
        },
        (r) => wrong(r).length === 0,
      );
    }
    // The popup's ✕ and its Insert row lie on the screen.
    const main = await xGeometry(shown.main.xid);
    const rects = await evaluate(
      'main',
      'return [".popup-top .icon-btn:last-of-type", ".popup-bottom", ".insert-btn"].map((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [s, r.left, r.top, r.right, r.bottom]; });',
    );
    for (const [what, left, top, right, bottom] of rects) {
      const [x0, y0, x1, y1] = [
        main.x + left * k_scale,
        main.y + top * k_scale,
        main.x + right * k_scale,
        main.y + bottom * k_scale,
      ];
      assert.ok(right > left && bottom > top, `${what} is not drawn`);
      assert.ok(
        x0 >= 0 && y0 >= 0 && x1 <= k_screen.width && y1 <= k_screen.height,
        `${what} off the screen: ${[x0, y0, x1, y1]}`,
      );
    }
    assert.equal(
      await evaluate('main', 'return document.querySelector(".popup-top .icon-btn:last-of-type").textContent;'),
      '✕',
    );
    // Every activation carried an event time, and GTK found nothing amiss.
    assert.doesNotMatch(wm.errors(), /timestamp of 0/);
    assert.doesNotMatch(host.errors(), /Gdk-CRITICAL|Gtk-CRITICAL/);

    // The X server ends under the running host: one line says which display was lost, the
    // host ends with status 1, and leaves no icon file.
    const before = host.errors().length;
    const stderrDone = new Promise((resolve) => host.proc.stderr.on('end', resolve));
    await x.kill();
    const end = await Promise.race([
      exited,
      new Promise((_, reject) =>
        setTimeout(() => reject(new Error('the host did not end after its display was lost')), k_wait_ms),
      ),
    ]);
    await stderrDone;
    assert.deepEqual(end, { code: 1, signal: null });
    const said = host
      .errors()
      .slice(before)
      .split('\n')
      .filter((l) => l !== '');
    assert.equal(said.length, 1, `standard error after the display ended: ${JSON.stringify(said)}`);
    assert.match(said[0], new RegExp(`lost the display ${x.display}\\b`));
    assert.deepEqual(
      readdirSync(runtime).filter((f) => k_icon.test(f)),
      [],
    );
    // Its settings file is whole.
    JSON.parse(readFileSync(path.join(host.configDir, 'config.json'), 'utf8'));
    console.log('gtk hidpi: ok');
  } finally {
    if (host) await host.stop();
    if (wm) await wm.stop();
    if (x.proc.exitCode === null && x.proc.signalCode === null) x.proc.kill('SIGTERM');
    await x.exited;
    await x.release();
    rmSync(runtime, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (e) {
  console.error(failure(e));
  process.exitCode = 1;
}
process.exit(process.exitCode ?? 0);
