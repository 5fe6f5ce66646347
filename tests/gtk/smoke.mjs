// Smoke test of the desktop host on a virtual X display with its own session bus (run through
// tests/gtk/smoke.sh). Drives the real windows: pages from the app scheme, an invoke round
// trip, a real key press for the hotkey, a notice answered through the notification daemon,
// and the tray's Quit. Usage: node tests/gtk/smoke.mjs build/morvik
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const artifacts = path.join(here, 'artifacts');
const k_wait_ms = 30_000;
const labels = ['main', 'settings', 'reminder', 'logs'];

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: k_wait_ms }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

// The host's report lines, awaited by pattern with a deadline.
class Reports {
  #lines = [];
  #waiters = [];
  constructor(stream) {
    createInterface({ input: stream }).on('line', (line) => {
      this.#lines.push(line);
      for (const w of [...this.#waiters]) this.#check(w);
    });
  }
  #check(w) {
    const i = this.#lines.findIndex((l, n) => n >= w.from && w.test(l));
    if (i < 0) return;
    this.#waiters.splice(this.#waiters.indexOf(w), 1);
    clearTimeout(w.timer);
    w.resolve(this.#lines[i]);
  }
  mark() {
    return this.#lines.length;
  }
  count(pattern) {
    return this.#lines.filter((l) => pattern.test(l)).length;
  }
  // The first line from `from` on that matches.
  wait(pattern, from = 0) {
    const test = typeof pattern === 'string' ? (l) => l === pattern : (l) => pattern.test(l);
    return new Promise((resolve, reject) => {
      const w = { test, from, resolve };
      w.timer = setTimeout(() => {
        this.#waiters.splice(this.#waiters.indexOf(w), 1);
        reject(new Error(`no report ${pattern} within ${k_wait_ms} ms; got:\n${this.#lines.join('\n')}`));
      }, k_wait_ms);
      this.#waiters.push(w);
      this.#check(w);
    });
  }
}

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
  const home = mkdtempSync(path.join(tmpdir(), 'morvik-gtk-'));
  const configDir = path.join(home, 'config', 'dev.morvik.assistant');
  mkdirSync(configDir, { recursive: true });
  writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({ version: 2, onboarded: true }));
  mkdirSync(artifacts, { recursive: true });

  const proc = spawn(binary, ['--host', 'gtk', '--control', '--scene', path.join(root, 'demo/desktop.json')], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const reports = new Reports(proc.stdout);
  const send = (line) => proc.stdin.write(line + '\n');
  const ask = async (line, pattern) => {
    const from = reports.mark();
    send(line);
    return reports.wait(pattern, from);
  };
  const answer = async (label, cmd, args = {}) => {
    const line = await ask(`eval ${label} ${invokeScript(cmd, args)}`, new RegExp(`^eval ${label} `));
    const m = /^eval \S+ ok (.*)$/.exec(line);
    assert.ok(m, line);
    return JSON.parse(m[1]);
  };
  // Asks again until `done` holds for the answer; the host answers each ask in turn.
  const until = async (askFn, done) => {
    const deadline = Date.now() + k_wait_ms;
    for (;;) {
      const value = await askFn();
      if (done(value)) return value;
      if (Date.now() > deadline) throw new Error(`still not done: ${JSON.stringify(value)}`);
    }
  };
  const windows = async () => JSON.parse((await ask('windows', /^windows /)).slice('windows '.length));

  try {
    // Every window opens and its page loads from the app scheme and connects.
    for (const label of labels) {
      await reports.wait(`window ${label} morvik://app/index.html?window=${label}`);
      await reports.wait(`loaded ${label}`);
      await reports.wait(`connected ${label}`);
    }
    const title = await ask('eval settings return document.title + " " + location.protocol', /^eval settings /);
    assert.equal(title, 'eval settings ok "Morvik morvik:"');

    // Invoke round trips with the web host's checks: a program command answers on every
    // window, a framework command needs the window's permission.
    assert.deepEqual(await answer('main', 'is_windows'), { id: 4_000_000_000, ok: true, value: false, kind: 'answer' });
    const refused = await answer('logs', 'fw:window.hide');
    assert.equal(refused.ok, false);
    assert.match(refused.error, /permission "window\.hide" is not granted to window "logs"/);
    assert.equal((await windows()).logs.visible, false);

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
    await run('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    await reports.wait('hotkey ctrl+KeyA', from);
    await reports.wait('shown main', from);
    // The X focus moves once the popup is mapped and the hotkey's key grab has ended.
    const shown = await until(windows, (w) => w.main.focused);
    assert.equal(shown.main.visible, true);
    assert.equal(shown.settings.visible, true);
    assert.equal(shown.main.width, 640);
    assert.equal(shown.main.height, 620);
    const focusedName = await run('xdotool', ['getwindowfocus', 'getwindowname']);
    assert.equal(focusedName, 'Morvik');
    const shot = path.join(artifacts, 'popup.png');
    assert.equal(await ask(`screenshot ${shot}`, /^screenshot /), 'screenshot ok');
    assert.ok(existsSync(shot));

    // The same key on the focused popup hides it.
    from = reports.mark();
    await run('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    await reports.wait('hidden main', from);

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

    // The tray menu's Quit ends the program with code 0.
    assert.equal(await ask('tray quit', /^tray quit /), 'tray quit ok');
    const end = await Promise.race([
      exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error('no exit after Quit')), k_wait_ms)),
    ]);
    assert.deepEqual(end, { code: 0, signal: null });
    console.log(`gtk smoke: ok (screenshot ${path.relative(root, shot)})`);
  } finally {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

// Started after the notice time with an item due: the day's notice reaches the notification
// daemon once the popup page listens, and only then is the day remembered.
async function dayNoticeReachesTheDaemon() {
  const home = mkdtempSync(path.join(tmpdir(), 'morvik-gtk-notice-'));
  const configDir = path.join(home, 'config', 'dev.morvik.assistant');
  mkdirSync(configDir, { recursive: true });
  writeFileSync(
    path.join(configDir, 'config.json'),
    JSON.stringify({ version: 2, onboarded: true, reminder: { enabled: true, time: '00:00' } }),
  );
  const now = Math.floor(Date.now() / 1000);
  writeFileSync(
    path.join(configDir, 'action_items.json'),
    JSON.stringify([{ id: 1, description: 'Send the Q3 numbers', source: 'slack:#a', assigner: '', deadline: '',
      detectedAt: now - 3600, status: 'pending', deferredCount: 0 }]),
  );
  const proc = spawn(binary, ['--host', 'gtk', '--control'], {
    env: { ...process.env, TZ: 'UTC', HOME: home, XDG_CONFIG_HOME: path.join(home, 'config') },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const reports = new Reports(proc.stdout);
  const notifyFile = path.join(configDir, 'reminder_notify.json');
  try {
    await reports.wait('connected main');
    await reports.wait(/^notified \d+ /);
    const today = Math.floor(Date.now() / 86_400_000) + 719_163; // days from 1 January of year 1, which is day 1
    const deadline = Date.now() + k_wait_ms;
    while (!existsSync(notifyFile) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(readFileSync(notifyFile, 'utf8'), `{\n  "lastFiredDay": ${today}\n}`);
    const from = reports.mark();
    proc.stdin.write('tray quit\n');
    await reports.wait('tray quit ok', from);
    assert.deepEqual(await exited, { code: 0, signal: null });
    // One notice: a second would have been reported before the quit.
    assert.equal(reports.count(/^notified \d+ /), 1);
    console.log('gtk smoke: day notice ok');
  } finally {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

main()
  .then(dayNoticeReachesTheDaemon)
  .catch((e) => {
    console.error(e);
    process.exit(1);
  });
