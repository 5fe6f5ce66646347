// Smoke test of the desktop host on a virtual X display with its own session bus (run through
// tests/gtk/smoke.sh), under a window manager. Drives the real windows: pages from the app
// scheme, drawn as the same pages are in chromium under the web host (light and dark), an
// invoke round trip, a real key press for the hotkey and the popup's pixels on screen, the
// popup moved by a drag on its top bar and not by a click, the shared page process ended and
// back, a notice answered through the notification daemon, the tray's Restart, and its Quit.
// Usage: node tests/gtk/smoke.mjs build/morvik
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import {
  askUntil,
  failure,
  isWebProcess,
  k_wait_ms,
  labels,
  processTree,
  root,
  run,
  startDesktopHost,
  startWindowManager,
} from './host.mjs';
import { readPng } from './png.mjs';
import { chromiumLooks, k_config, k_views, paletteColour, probeScript, rootColour } from './styles.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const artifacts = path.join(here, 'artifacts');
// A page waits this long to be drawn; shorter than the wait for a report line.
const k_draw_ms = 20_000;

// A script posted straight through the page's message handler, with an id the page's own
// bridge never uses; it resolves with the answer frame the host hands back.
function invokeScript(cmd, args) {
  const frame = JSON.stringify({ kind: 'invoke', id: 4_000_000_000, cmd, args });
  return (
    'return await new Promise((resolve) => {' +
    ' const ipc = window.__morvikIpc; const deliver = ipc.deliver;' +
    ' ipc.deliver = (frames) => { const n = deliver(frames);' +
    '  for (const f of frames) { const m = JSON.parse(f);' +
    '   if (m.kind === "answer" && m.id === 4000000000) { ipc.deliver = deliver; resolve(m); } }' +
    '  return n; };' +
    ` window.webkit.messageHandlers.morvik.postMessage(${JSON.stringify(frame)}); });`
  );
}

async function main() {
  assert.ok(process.env.DISPLAY, 'run this under a virtual X display (tests/gtk/smoke.sh)');
  mkdirSync(artifacts, { recursive: true });
  // How the views look in chromium under the web host, to compare the desktop host's with.
  const reference = await chromiumLooks(binary, k_draw_ms);

  const host = startDesktopHost(binary, k_config);
  const { exited, reports, ask, evaluate } = host;
  const answer = (label, cmd, args = {}) => evaluate(label, invokeScript(cmd, args));
  const until = askUntil;
  const windows = async () => JSON.parse((await ask('windows', /^windows /)).slice('windows '.length));
  // Every page is styled: its sheet has rules, its root has the palette's colour for `theme`,
  // and its parts look as they do in chromium.
  const checkLooks = async (theme) => {
    for (const label of labels) {
      const got = await evaluate(label, `return await ${probeScript(label, theme, k_draw_ms)};`);
      const want = reference[theme][label];
      assert.equal(got.error, undefined, `${label}: not drawn: ${got.error}`);
      assert.ok(got.rules > 0, `${label}: the style sheet has no rules`);
      const rootLook = got.looks[k_views[label].root];
      assert.equal(rootLook.backgroundColor, rootColour(label, theme), `${label} (${theme}): the root's background`);
      assert.equal(got.canvas, want.canvas, `${label} (${theme}): the palette's canvas`);
      assert.deepEqual(got.looks, want.looks, `${label} (${theme}): drawn otherwise than in chromium`);
    }
  };
  // Reloads every page and waits until each connected again.
  const reloadAll = async () => {
    const from = reports.mark();
    for (const label of labels) await evaluate(label, 'setTimeout(() => location.reload(), 0); return true;');
    for (const label of labels) await reports.wait(`connected ${label}`, from);
  };

  try {
    // Every window opens and its page loads from the app scheme and connects.
    await host.ready();
    const title = await ask('eval settings return document.title + " " + location.protocol', /^eval settings /);
    assert.equal(title, 'eval settings ok "Morvik morvik:"');

    // Each file of the app scheme comes with its type; a path that is no file answers 404 with
    // nothing, and another host under the scheme is refused.
    const fetched = await evaluate(
      'settings',
      'const get = async (u) => { try { const r = await fetch(u); return [r.status, r.headers.get("content-type"), (await r.text()).length > 0]; } catch (e) { return "refused"; } };' +
        ' return [await get(document.querySelector("link[rel=stylesheet]").href), await get(document.querySelector("script[src]").src),' +
        ' await get("/index.html"), await get("/assets/none.css"), await get("/favicon.ico"), await get("morvik://elsewhere/index.html")];',
    );
    assert.deepEqual(fetched, [
      [200, 'text/css', true],
      [200, 'text/javascript', true],
      [200, 'text/html; charset=utf-8', true],
      [404, null, false],
      [404, null, false],
      'refused',
    ]);

    // Invoke round trips with the web host's checks: a program command answers on every
    // window, a framework command needs the window's permission.
    assert.deepEqual(await answer('main', 'is_windows'), { id: 4_000_000_000, ok: true, value: false, kind: 'answer' });
    const refused = await answer('logs', 'fw:window.hide');
    assert.equal(refused.ok, false);
    assert.match(refused.error, /permission "window\.hide" is not granted to window "logs"/);
    assert.equal((await windows()).logs.visible, false);

    // The pages are drawn as designed, in the light theme and in the dark one once chosen.
    await checkLooks('light');
    const saved = await answer('settings', 'save_config', {
      config: { ...(await answer('settings', 'load_config')).value, theme: 'dark' },
    });
    assert.equal(saved.ok, true, saved.error);
    await reloadAll();
    await checkLooks('dark');

    // The indicator's menu is the tray model: its status lines and enabled states.
    const tray = JSON.parse((await ask('tray-model', /^tray-model /)).slice('tray-model '.length));
    assert.equal(tray.created, true);
    const item = (id) => tray.items.find((i) => i.id === id);
    assert.equal(item('status').enabled, false);
    assert.match(item('status').text, /LLM/);
    assert.deepEqual(item('quit'), { id: 'quit', text: 'Quit Morvik', enabled: true });
    assert.match(tray.title, /^Morvik/);

    // Onboarded: nothing shows at start. The tray opens settings, which becomes frontmost.
    assert.equal((await windows()).main.visible, false);
    let from = reports.mark();
    assert.equal(await ask('tray settings', /^tray settings /), 'tray settings ok');
    await reports.wait('shown settings', from);
    await reports.wait('focused settings', from);

    // A real key press of the popup hotkey shows the popup over it, with the focus.
    from = reports.mark();
    await host.pressHotkey();
    await reports.wait('shown main', from);
    // The X focus moves once the popup is mapped and the hotkey's key grab has ended.
    const shown = await until(windows, (w) => w.main.focused);
    assert.equal(shown.main.visible, true);
    assert.equal(shown.settings.visible, true);
    // The host reports physical pixels; the page's are logical ones, `scale` of them.
    const scale = shown.main.scale;
    assert.equal(shown.main.width, 640 * scale);
    assert.equal(shown.main.height, 620 * scale);
    const focusedName = await run('xdotool', ['getwindowfocus', 'getwindowname']);
    assert.equal(focusedName, 'Morvik');
    // What is on screen is the styled panel: its surface beside the content and the draft
    // button in the accent colour. The page paints (and its panel fades in) after the window
    // maps: shots are taken, a frame apart, until they show it.
    // Taken in the run's own folder and read back there (another run in the same tree may be
    // writing the artifact), then kept as the artifact.
    const shot = path.join(host.home, 'popup.png');
    const kept = path.join(artifacts, 'popup.png');
    // The pointer out of the popup, so that no control is drawn hovered (the screen's centre,
    // where the X server starts it, may fall on the draft button).
    const aside =
      shown.main.x > 20
        ? [shown.main.x - 10, shown.main.y + 10]
        : [shown.main.x + shown.main.width + 10, shown.main.y + 10];
    await run('xdotool', ['mousemove', String(aside[0]), String(aside[1])]);
    // Where the draft button is, read again before each screenshot: the page may still be
    // laying itself out when the window is shown.
    const drafted = () =>
      evaluate(
        'main',
        'const b = document.querySelector(".draft-btn"); if (!b) return null; const r = b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];',
      );
    const unlike = (draft) => {
      if (draft === null) return ['no draft button drawn yet'];
      const points = [
        [[4, shown.main.height / scale / 2], 'surface'],
        [draft, 'accent'],
      ];
      const image = readPng(shot);
      return points.flatMap(([[x, y], name]) => {
        const want = /rgb\((\d+), (\d+), (\d+)\)/.exec(paletteColour(name, 'dark')).slice(1).map(Number);
        const got = image.at(Math.round(shown.main.x + x * scale), Math.round(shown.main.y + y * scale));
        return got.every((v, i) => Math.abs(v - want[i]) <= 8)
          ? []
          : [`(${x}, ${y}) is ${got}, not the ${name} ${want}`];
      });
    };
    const painted = Date.now() + k_draw_ms;
    for (;;) {
      await evaluate(
        'main',
        'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;',
      );
      const draft = await drafted();
      assert.equal(await ask(`screenshot ${shot}`, /^screenshot /), 'screenshot ok');
      const wrong = unlike(draft);
      if (wrong.length === 0) break;
      assert.ok(Date.now() < painted, `popup.png is not the styled panel: ${wrong.join('; ')}`);
    }
    copyFileSync(shot, `${kept}.${process.pid}`);
    renameSync(`${kept}.${process.pid}`, kept);

    // The brand on the popup's top bar moves the window only while it is dragged.
    const brand = await evaluate(
      'main',
      'const r = document.querySelector(".popup-top .brand").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];',
    );
    const at = shown.main;
    const [px, py] = [Math.round(at.x + brand[0] * scale), Math.round(at.y + brand[1] * scale)];
    const mouse = (...args) => run('xdotool', args);
    const place = async () => {
      const { x, y } = (await windows()).main;
      return [x, y];
    };
    // A click, then moves: no move is asked for, and none follows the pointer. What the page
    // sent before the answer below has reached the host by then; the window manager gets a
    // few moves' time to show a move that should not be there.
    from = reports.mark();
    await mouse('mousemove', px, py);
    await mouse('click', '1');
    await mouse('mousemove', px + 150, py + 80);
    assert.equal((await answer('main', 'is_windows')).ok, true);
    for (let i = 0; i < 10; ++i) {
      await mouse('mousemove', px + 150 + i * 5, py + 80 + i * 3);
      assert.deepEqual(await place(), [at.x, at.y], 'the popup followed the pointer after a click');
    }
    assert.equal(reports.count(/^(not )?dragging main$/, from), 0, 'a click asked for a move');
    // Pressed, moved 100 px and released: the window went with it, and stays after the release.
    await mouse('mousemove', px, py);
    await mouse('mousedown', '1');
    await mouse('mousemove', px + 10, py);
    await reports.wait('dragging main', from);
    await until(
      async () => {
        // The window manager's move starts after the ask: moves before it took the pointer
        // move nothing, so the pointer wiggles at the target until the window is there.
        await mouse('mousemove', px + 99, py);
        await mouse('mousemove', px + 100, py);
        return place();
      },
      ([x, y]) => x === at.x + 100 && y === at.y,
    );
    await mouse('mouseup', '1');
    for (let i = 0; i < 10; ++i) {
      await mouse('mousemove', px + 200 + i * 5, py + 120 + i * 3);
      assert.deepEqual(await place(), [at.x + 100, at.y], 'the popup followed the pointer after the release');
    }
    // Esc, which a window manager's move would take as its own, hides the popup.
    from = reports.mark();
    await run('xdotool', ['key', 'Escape']);
    await reports.wait('hidden main', from);

    // The hotkey shows it again; the same key on the focused popup hides it.
    from = reports.mark();
    await host.pressHotkey();
    await reports.wait('shown main', from);
    await until(windows, (w) => w.main.focused);
    from = reports.mark();
    await host.pressHotkey();
    await reports.wait('hidden main', from);

    // One page process draws every window. When it ends, every page comes back and works.
    const pages = processTree(host.proc.pid).filter(isWebProcess);
    assert.equal(pages.length, 1, `page processes: ${JSON.stringify(processTree(host.proc.pid))}`);
    from = reports.mark();
    process.kill(pages[0].pid, 'SIGKILL');
    for (const label of labels) {
      await reports.wait(`ended ${label}`, from);
      await reports.wait(`connected ${label}`, from);
    }
    for (const label of labels) assert.equal((await answer(label, 'is_windows')).ok, true);
    await checkLooks('dark');
    const again = processTree(host.proc.pid).filter(isWebProcess);
    assert.equal(again.length, 1, `page processes after the restart: ${JSON.stringify(again)}`);

    // A reminder notice goes to the notification daemon; its action opens the reminders window.
    from = reports.mark();
    const posted = await answer('main', 'notify_reminder', {
      title: 'Reply to Dana',
      body: 'Due now',
      viewLabel: 'reminder',
    });
    assert.equal(posted.ok, true);
    const notified = await reports.wait(/^notified \d+ Reply to Dana$/, from);
    const id = notified.split(' ')[1];
    await run('dunstctl', ['action', '0']);
    await reports.wait(new RegExp(`^notification ${id} (clicked|action)$`), from);
    await reports.wait('shown reminder', from);
    assert.equal((await windows()).reminder.visible, true);

    // Closing a window asks the app, which hides it; it stays there to be shown again.
    from = reports.mark();
    assert.equal(await ask('close reminder', /^close reminder /), 'close reminder ok');
    await reports.wait('hidden reminder', from);

    // The tray's Restart runs the program anew in the same process, which shows its pages again,
    // under the name it had. What each replaced image started ends and is reaped: twice over,
    // the process has the children of a fresh start, and none is a zombie.
    const pid = host.proc.pid;
    const named = () => ({
      comm: readFileSync(`/proc/${pid}/comm`, 'utf8').trim(),
      argv0: readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0],
    });
    const children = () => processTree(pid, { zombies: true }).filter((p) => p.pid !== pid);
    const started = children()
      .map((p) => p.name)
      .sort();
    assert.deepEqual(named(), { comm: path.basename(binary), argv0: binary });
    for (let restart = 1; restart <= 2; ++restart) {
      from = reports.mark();
      assert.equal(await ask('tray restart', /^tray restart /), 'tray restart ok');
      for (const label of labels) await reports.wait(`connected ${label}`, from);
      assert.deepEqual(named(), { comm: path.basename(binary), argv0: binary }, `after restart ${restart}`);
    }
    const settled = Date.now() + k_wait_ms;
    for (;;) {
      const now = children();
      if (now.every((p) => p.state !== 'Z') && isDeepStrictEqual(now.map((p) => p.name).sort(), started)) break;
      assert.ok(Date.now() < settled, `children after two restarts: ${JSON.stringify(now)}, at start: ${started}`);
      await new Promise((r) => setTimeout(r, 100));
    }

    // The tray menu's Quit ends the program with code 0.
    assert.equal(await ask('tray quit', /^tray quit /), 'tray quit ok');
    const end = await Promise.race([
      exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error('no exit after Quit')), k_wait_ms)),
    ]);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.doesNotMatch(host.errors(), /Gdk-CRITICAL|Gtk-CRITICAL/);
    // Its tray icon's file went with it.
    // The runtime folder, else the cache folder in the run's home.
    const iconDir = process.env.XDG_RUNTIME_DIR?.startsWith('/')
      ? process.env.XDG_RUNTIME_DIR
      : process.env.XDG_CACHE_HOME?.startsWith('/')
        ? process.env.XDG_CACHE_HOME
        : path.join(host.home, '.cache');
    assert.deepEqual(
      readdirSync(iconDir).filter((f) => f.startsWith(`dev.morvik.assistant-tray-${pid}-`)),
      [],
      'the tray icon file is left',
    );
    console.log(`gtk smoke: ok (screenshot ${path.relative(root, kept)})`);
  } finally {
    await host.stop();
  }
}

// Started after the notice time with an item due: the day's notice reaches the notification
// daemon once the popup page listens, and only then is the day remembered.
async function dayNoticeReachesTheDaemon() {
  const now = Math.floor(Date.now() / 1000);
  const host = startDesktopHost(
    binary,
    { version: 2, onboarded: true, reminder: { enabled: true, time: '00:00' } },
    {
      scene: null,
      env: { TZ: 'UTC' },
      files: {
        'action_items.json': JSON.stringify([
          {
            id: 1,
            description: 'Send the Q3 numbers',
            source: 'slack:#a',
            assigner: '',
            deadline: '',
            detectedAt: now - 3600,
            status: 'pending',
            deferredCount: 0,
          },
        ]),
      },
    },
  );
  const { reports, exited, ask } = host;
  const notifyFile = path.join(host.configDir, 'reminder_notify.json');
  try {
    await reports.wait('connected main');
    await reports.wait(/^notified \d+ /);
    const today = Math.floor(Date.now() / 86_400_000) + 719_163; // days from 1 January of year 1, which is day 1
    const deadline = Date.now() + k_wait_ms;
    while (!existsSync(notifyFile) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(readFileSync(notifyFile, 'utf8'), `{\n  "lastFiredDay": ${today}\n}`);
    assert.equal(await ask('tray quit', /^tray quit /), 'tray quit ok');
    assert.deepEqual(await exited, { code: 0, signal: null });
    // One notice: a second would have been reported before the quit.
    assert.equal(reports.count(/^notified \d+ /), 1);
    console.log('gtk smoke: day notice ok');
  } finally {
    await host.stop();
  }
}

// Under a window manager, as on a desktop: it takes the moves a page asks for.
const wm = await startWindowManager();
try {
  await main();
  await dayNoticeReachesTheDaemon();
  // Every window was activated with the time of the event that asked for it.
  assert.doesNotMatch(wm.errors(), /timestamp of 0/);
} catch (e) {
  console.error(failure(e));
  process.exitCode = 1;
} finally {
  await wm.stop();
}
process.exit(process.exitCode ?? 0);
