// The desktop host's X server ends at each step of its life (run through lost_display.sh):
// for each case of the table, on an X server and a session bus of its own under metacity, the
// host is brought to the step and the X server killed there. Whatever it was doing, the host
// ends with status 1 and one line on standard error naming the display, never by a signal;
// its settings file is whole, its tray icon file gone, its page processes ended. A case that
// quits may end first: then with status 0 and no word of a display. RUNS=n runs the table n
// times, CASES=name,… only the cases named.
// Usage: node tests/gtk/lost_display.mjs build/morvik
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { until, within } from '../e2e/harness.mjs';
import { failure, k_wait_ms, labels, processTree, run, startDesktopHost, startWindowManager, startX } from './host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const k_runs = Number(process.env.RUNS ?? 1);
const k_only = process.env.CASES?.split(',');
const k_icon = /^dev\.morvik\.assistant-tray-\d+-[A-Za-z0-9]{6}$/;
// What the page processes write to the same standard error is theirs, not the host's: one
// started as the display went says it cannot open it, and one that had it gets Xlib's own line
// for a lost display (the host's handler says its line and never lets Xlib say that).
const k_page_process =
  /^\(WebKit\w*Process:\d+\): |^X connection to \S+ broken \(explicit kill or server shutdown\)\.\r?$/;
const k_onboarded = { version: 2, onboarded: true };
// Stands for an X server that goes between its first answers: on a free display number of
// its own it passes each connection's setup to the real server (argv[1]) and its answer back,
// then closes the connection, as the client asks its next question. Prints the number.
const k_cut_relay = `
import socket, struct, sys, threading
def bound():
    for n in range(200, 400):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind('\\0/tmp/.X11-unix/X%d' % n)
            return n, s
        except OSError:
            s.close()
    sys.exit('no free display number')
def read(c, k):
    b = b''
    while len(b) < k:
        d = c.recv(k - len(b))
        if not d:
            raise OSError('closed')
        b += d
    return b
def serve(c):
    x = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        x.connect('\\0/tmp/.X11-unix/X' + sys.argv[1])
        head = read(c, 12)
        order = '<' if head[:1] == b'l' else '>'
        name, data = struct.unpack(order + 'HH', head[6:10])
        x.sendall(head + read(c, -name % 4 + name + -data % 4 + data))
        answer = read(x, 8)
        c.sendall(answer + read(x, 4 * struct.unpack(order + 'H', answer[6:])[0]))
    except OSError:
        pass
    c.close()
    x.close()
n, s = bound()
s.listen(16)
print(n, flush=True)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
`;

const showAll = async (host) => {
  await host.ready();
  const from = host.reports.mark();
  for (const label of labels) assert.equal(await host.ask(`show ${label}`, /^show /), `show ${label} ok`);
  for (const label of labels) await host.reports.wait(`shown ${label}`, from);
};

// Each case: its settings, how the host is brought to the step (it resolves there, and the X
// server is killed at once), and whether the host may have ended by itself first.
const k_cases = [
  // Before GTK may have opened the display: either it cannot open it or it loses it.
  { name: 'start-up', config: k_onboarded, reach: async () => {}, unopened: true },
  // The server goes between its first answers while GTK opens the display (through a relay
  // that cuts each connection after its setup): the host ends by itself.
  { name: 'opening', config: k_onboarded, reach: (h) => h.exited, cut: true },
  // Windows made, their pages loading, none mapped.
  { name: 'page load', config: k_onboarded, reach: (h) => h.reports.wait(/^window main /) },
  // Not onboarded: the popup is shown at start, mapped while its page loads.
  { name: 'first map', config: { version: 2, onboarded: false }, reach: (h) => h.reports.wait(/^window main /) },
  { name: 'idle, hidden', config: k_onboarded, reach: (h) => h.ready() },
  { name: 'idle, shown', config: k_onboarded, reach: showAll },
  {
    name: 'show',
    config: k_onboarded,
    reach: async (h) => {
      await h.ready();
      h.send('show settings');
      h.send('show logs');
    },
  },
  {
    name: 'hide',
    config: k_onboarded,
    reach: async (h) => {
      await showAll(h);
      h.send('close settings');
      h.send('close logs');
    },
  },
  {
    // A work area the window manager announces: the shown windows are fitted into it.
    name: 'refit',
    config: k_onboarded,
    reach: async (h) => {
      await showAll(h);
      const from = h.reports.mark();
      await run('xprop', ['-root', '-format', '_NET_WORKAREA', '32c', '-set', '_NET_WORKAREA', '0,0,1000,600']);
      await h.reports.wait(/^fitted /, from);
    },
  },
  {
    name: 'quit',
    config: k_onboarded,
    reach: async (h) => {
      await showAll(h);
      assert.equal(await h.ask('tray quit', /^tray quit /), 'tray quit ok');
    },
    mayQuit: true,
  },
  {
    name: 'SIGTERM',
    config: k_onboarded,
    reach: async (h) => {
      await showAll(h);
      h.proc.kill('SIGTERM');
    },
    mayQuit: true,
  },
];

// A session bus of the case's own: nothing a host left on it as it ended reaches the next
// case's host.
async function startBus() {
  const proc = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const address = await within(
    k_wait_ms,
    'the session bus to start',
    new Promise((resolve) => createInterface({ input: proc.stdout }).once('line', resolve)),
  );
  return { proc, exited, address };
}

async function startRelay(display) {
  const proc = spawn('python3', ['-c', k_cut_relay, display.slice(1)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const number = await within(
    k_wait_ms,
    'the relay to listen',
    new Promise((resolve) => createInterface({ input: proc.stdout }).once('line', resolve)),
  );
  return { proc, exited, display: `:${number}` };
}

async function loseDisplay({ name, config, reach, unopened, mayQuit, cut }) {
  const x = await startX('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp']);
  process.env.DISPLAY = x.display;
  const runtime = mkdtempSync(path.join(tmpdir(), 'morvik-runtime-'));
  let bus;
  let wm;
  let relay;
  let host;
  try {
    bus = await startBus();
    process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    wm = await startWindowManager();
    if (cut) relay = await startRelay(x.display);
    const display = relay ? relay.display : x.display;
    host = startDesktopHost(binary, config, { env: { XDG_RUNTIME_DIR: runtime, DISPLAY: display } });
    await reach(host);
    // What the host said as it lost a display it was still opening counts too.
    const before = cut ? 0 : host.errors().length;
    const tree = processTree(host.proc.pid).map((p) => p.pid);
    const stderrDone = host.proc.stderr.readableEnded
      ? Promise.resolve()
      : new Promise((resolve) => host.proc.stderr.on('end', resolve));
    await x.kill();
    const end = await within(k_wait_ms, `${name}: the host to end`, host.exited);
    await stderrDone;
    const said = host
      .errors()
      .slice(before)
      .split('\n')
      .filter((l) => l !== '' && !k_page_process.test(l));
    const lost = new RegExp(`^gtk host: lost the display ${display} \\(its X server went away\\); quitting$`);
    if (mayQuit && end.code === 0 && end.signal === null) {
      assert.deepEqual(said, [], `${name}: ended by itself, yet said`);
    } else {
      assert.deepEqual(end, { code: 1, signal: null }, `${name}: ${JSON.stringify(said)}`);
      assert.equal(said.length, 1, `${name}: standard error ${JSON.stringify(said)}`);
      if (!(unopened && /cannot open a display/.test(said[0]))) assert.match(said[0], lost, name);
    }
    assert.deepEqual(
      readdirSync(runtime).filter((f) => k_icon.test(f)),
      [],
      `${name}: a tray icon file is left`,
    );
    JSON.parse(readFileSync(path.join(host.configDir, 'config.json'), 'utf8'));
    // Its page and network processes go with it.
    await until(k_wait_ms, `${name}: every process of the host ended`, async () =>
      tree.every((pid) => processTree(pid).length === 0),
    );
    return end.code === 0 ? 'quit' : /cannot open/.test(said[0]) ? 'unopened' : 'lost';
  } finally {
    if (host) await host.stop();
    if (wm) await wm.stop();
    if (relay) {
      relay.proc.kill('SIGTERM');
      await relay.exited;
    }
    if (bus) {
      bus.proc.kill('SIGTERM');
      await bus.exited;
    }
    if (x.proc.exitCode === null && x.proc.signalCode === null) x.proc.kill('SIGTERM');
    await x.exited;
    await x.release();
    rmSync(runtime, { recursive: true, force: true });
  }
}

async function main() {
  const tally = new Map();
  for (let i = 0; i < k_runs; ++i) {
    for (const c of k_cases.filter((c) => !k_only || k_only.includes(c.name))) {
      const how = await loseDisplay(c);
      const key = `${c.name}: ${how}`;
      tally.set(key, (tally.get(key) ?? 0) + 1);
    }
  }
  for (const [key, n] of tally) console.log(`# ${key} ${n}`);
  console.log('gtk lost display: ok');
}

try {
  await main();
} catch (e) {
  console.error(failure(e));
  process.exitCode = 1;
}
process.exit(process.exitCode ?? 0);
