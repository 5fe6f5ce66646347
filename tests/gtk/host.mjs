// Starts the desktop host with test control on a virtual X display (tests/gtk/smoke.sh,
// bench/gtk_memory.sh) and reads its report lines.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { k_labels as labels } from '../e2e/harness.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// A deadline, never a pause: on a machine busy with builds a page process can take half a
// minute to start.
export const k_wait_ms = 60_000;
export { labels };
// How many of the host's last report lines a failure shows.
const k_dump_lines = 400;

// The host's report lines, awaited by pattern with a deadline.
class Reports {
  #lines = [];
  #times = [];
  #waiters = [];
  // What the test waited for last, and whether it came: a failure's account names it.
  lastWait = null;
  constructor(stream) {
    createInterface({ input: stream }).on('line', (line) => {
      this.#lines.push(line);
      this.#times.push(performance.now());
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
  // When line `n` came in (milliseconds on the performance clock).
  timeOf(n) {
    return this.#times[n];
  }
  // The index of the first line from `from` on that matches, -1 for none.
  indexOf(pattern, from = 0) {
    return this.#lines.findIndex((l, n) => n >= from && pattern.test(l));
  }
  // The lines from `from` on.
  since(from) {
    return this.#lines.slice(from);
  }
  // The last report lines, for a failure's message.
  // The last reports but the answers to the test's own polls, which would fill it while a
  // wait goes on; how many of those there were is said instead.
  dump() {
    const events = this.#lines.filter((l) => !l.startsWith('eval '));
    const shown = events.slice(-k_dump_lines);
    const left = events.length - shown.length;
    const polls = this.#lines.length - events.length;
    return (
      (left > 0 ? `(${left} earlier lines left out)\n` : '') +
      shown.join('\n') +
      (polls > 0 ? `\n(and ${polls} answers to the test's evaluations)` : '')
    );
  }
  count(pattern, from = 0) {
    return this.#lines.filter((l, n) => n >= from && pattern.test(l)).length;
  }
  // The first line from `from` on that matches.
  wait(pattern, from = 0) {
    const test = typeof pattern === 'string' ? (l) => l === pattern : (l) => pattern.test(l);
    const waited = { what: `the report ${pattern}`, met: false };
    this.lastWait = waited;
    return new Promise((resolve, reject) => {
      const w = {
        test,
        from,
        resolve: (line) => {
          waited.met = true;
          resolve(line);
        },
      };
      w.timer = setTimeout(() => {
        this.#waiters.splice(this.#waiters.indexOf(w), 1);
        reject(new Error(`no report ${pattern} within ${k_wait_ms} ms; the host's reports:\n${this.dump()}`));
      }, k_wait_ms);
      this.#waiters.push(w);
      this.#check(w);
    });
  }
}

// Listens on the abstract socket of the X display numbered by its argument, says so, and closes
// every connection; taken already, it ends.
const k_hold_display = `
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.bind('\\0/tmp/.X11-unix/X' + sys.argv[1])
except OSError:
    sys.exit(0)
s.listen(16)
print("held", flush=True)
while True:
    s.accept()[0].close()
`;

// Runs a command to its end within the report wait; resolves with what it printed, trimmed.
// An X server of the caller's own (`program`: Xvfb or Xephyr) that picks its display number
// and writes it to fd 3 (`-displayfd 3` among `args`).
export async function startX(program, args) {
  const proc = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let errors = '';
  proc.stderr.on('data', (d) => (errors += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${program} gave no display: ${errors}`)), k_wait_ms);
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    proc.on('exit', () => reject(new Error(`${program} ended: ${errors}`)));
  });
  // Killed, its display number stays taken until `release`: a helper of the test's listens on
  // its abstract socket and closes each connection. Else an X server started meanwhile
  // (another test's, on a busy machine) takes the number, and a program still opening the
  // display meets that one instead of none. (Node cannot name an abstract socket exactly.)
  let holder = null;
  const kill = async () => {
    proc.kill('SIGKILL');
    await exited;
    holder = spawn('python3', ['-c', k_hold_display, number], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    await new Promise((resolve) => {
      holder.stdout.once('data', resolve);
      holder.once('exit', resolve);
    });
  };
  const release = async () => {
    if (!holder || holder.exitCode !== null || holder.signalCode !== null) return;
    const ended = new Promise((resolve) => holder.once('exit', resolve));
    holder.kill('SIGTERM');
    await ended;
  };
  return { proc, exited, display: `:${number}`, kill, release };
}

export function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: k_wait_ms }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

// Asks again until `done` holds for the answer; the host answers each ask in turn.
export async function askUntil(askFn, done) {
  const deadline = Date.now() + k_wait_ms;
  for (;;) {
    const value = await askFn();
    if (done(value)) return value;
    if (Date.now() > deadline) throw new Error(`still not done: ${JSON.stringify(value)}`);
  }
}

// Asks `probe` again, 20 ms after each answer, until `done` holds for its answer, and resolves
// with that answer; an ask that throws (what it reads is not there yet) is not done either. Past
// `ms` it fails with `what` it waited for, what it saw last and, given `reports`, the host's.
export async function waitUntil(what, probe, { done = Boolean, ms = k_wait_ms, reports = null } = {}) {
  const deadline = Date.now() + ms;
  let last = 'no answer';
  const waited = { what, met: false };
  for (;;) {
    try {
      const value = await probe();
      if (reports) reports.lastWait = waited;
      if (done(value)) {
        waited.met = true;
        return value;
      }
      last = JSON.stringify(value);
    } catch (e) {
      last = `an error: ${e.message}`;
    }
    if (Date.now() > deadline) {
      const seen = last.length > 2_000 ? `${last.slice(0, 2_000)}…` : last;
      const log = reports ? `\nthe host's reports:\n${reports.dump()}` : '';
      throw new Error(`waited ${ms} ms for ${what}; last saw ${seen}${log}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The hosts this process started, for a failure's account of what each said last.
const started = [];

// A failure's account: the error, then, unless it shows them already, the wait the test was in
// last with the host it started last, and that host's last reports.
export function failure(e) {
  const text = e instanceof Error ? (e.stack ?? e.message) : String(e);
  const host = started.at(-1);
  if (!host || text.includes("the host's reports:")) return text;
  const w = host.reports.lastWait;
  const step = w ? `${w.what} (${w.met ? 'it came' : 'still waiting'})` : 'none';
  return `${text}\nthe step that waited last, ${host.label}: ${step}\nthe host's reports:\n${host.reports.dump()}`;
}

// Runs `binary --host gtk --control` on the demo desktop (or on `scene`; null for none) with its
// own settings folder holding `config` as config.json and `files` beside it. What it writes on
// standard error goes on to ours and is kept in `errors()`.
export function startDesktopHost(
  binary,
  config = { version: 2, onboarded: true },
  { scene = path.join(root, 'demo/desktop.json'), env = {}, files = {} } = {},
) {
  const home = mkdtempSync(path.join(tmpdir(), 'morvik-gtk-'));
  const configDir = path.join(home, 'config', 'dev.morvik.assistant');
  mkdirSync(configDir, { recursive: true });
  writeFileSync(path.join(configDir, 'config.json'), JSON.stringify(config));
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(configDir, name), text);
  const args = ['--host', 'gtk', '--control', ...(scene ? ['--scene', scene] : [])];
  const proc = spawn(binary, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let errors = '';
  proc.stderr.on('data', (d) => {
    errors += d;
    process.stderr.write(d);
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const reports = new Reports(proc.stdout);
  started.push({ label: `the host (pid ${proc.pid})`, reports });
  const send = (line) => proc.stdin.write(line + '\n');
  const ask = async (line, pattern) => {
    const from = reports.mark();
    send(line);
    return reports.wait(pattern, from);
  };
  // Runs `body` as an async function in the page of `label` and returns its JSON result.
  const evaluate = async (label, body) => {
    const line = await ask(`eval ${label} ${body}`, new RegExp(`^eval ${label} `));
    const m = /^eval \S+ ok (.*)$/.exec(line);
    if (!m) throw new Error(line);
    return JSON.parse(m[1]);
  };
  // `waitUntil` with this host's reports in its failure.
  const until = (what, probe, done = Boolean) => waitUntil(what, probe, { done, reports });
  // Evaluates `body` in the page of `label` until `done` holds for its answer.
  const waitForEval = (label, body, what, done = Boolean) =>
    until(`${what} (${label})`, () => evaluate(label, body), done);
  const stop = async () => {
    // Its page and network processes write into the settings folder until they end.
    const helpers = processTree(proc.pid)
      .slice(1)
      .map((p) => p.pid);
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
    // Ended, even when nobody reaped it yet.
    const alive = (pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
      } catch {
        return false;
      }
    };
    const deadline = Date.now() + k_wait_ms;
    while (helpers.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  };
  // A real key press of the popup hotkey (the default, Control+Option+Space); resolves with the host's report of it. Under
  // metacity a press in the very moment it activates a window is now and then not taken by the
  // hotkey's grab; such a press is made again. One the host reported is never repeated.
  const pressHotkey = async () => {
    const from = reports.mark();
    for (let tries = 0; ; ++tries) {
      await new Promise((resolve, reject) =>
        execFile('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+space'], { timeout: k_wait_ms }, (e) =>
          e ? reject(e) : resolve(),
        ),
      );
      const got = reports.wait('hotkey alt+ctrl+Space', from);
      if (tries === 2) return got;
      const seen = await Promise.race([got.then(() => true), new Promise((r) => setTimeout(() => r(false), 3_000))]);
      if (seen) return got;
      got.catch(() => {});
    }
  };
  // Resolves once the page of every window (of `only`) loaded from the app scheme and connected.
  // A page that does not is told apart from its process not started by the host's processes then.
  const ready = async (only = labels) => {
    try {
      for (const label of only) {
        await reports.wait(`window ${label} morvik://app/index.html?window=${label}`);
        await reports.wait(`loaded ${label}`);
        await reports.wait(`connected ${label}`);
      }
    } catch (e) {
      e.message += `\nthe host's processes: ${JSON.stringify(processTree(proc.pid))}`;
      throw e;
    }
  };
  return {
    proc,
    home,
    configDir,
    exited,
    reports,
    send,
    ask,
    evaluate,
    until,
    waitForEval,
    pressHotkey,
    ready,
    stop,
    errors: () => errors,
  };
}

// Every process as {pid, ppid, state, name}, from /proc: the per-task children files need a
// kernel option that not every kernel has.
function processTable() {
  return readdirSync('/proc').flatMap((entry) => {
    if (!/^\d+$/.test(entry)) return [];
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const [state, ppid] = stat.slice(close + 2).split(' ');
      return [{ pid: Number(entry), ppid: Number(ppid), state, name: stat.slice(stat.indexOf('(') + 1, close) }];
    } catch {
      return []; // It ended meanwhile.
    }
  });
}

// The process `pid` and every process below it as [{pid, name, state}], parents first; zombies
// (ended, not reaped yet) only when asked for.
export function processTree(pid, { zombies = false } = {}) {
  const table = processTable();
  const tree = table.filter((p) => p.pid === pid);
  for (let i = 0; i < tree.length; ++i) tree.push(...table.filter((p) => p.ppid === tree[i].pid));
  return tree.filter((p) => zombies || p.state !== 'Z').map(({ pid: p, name, state }) => ({ pid: p, name, state }));
}

export const isWebProcess = (p) => p.name.startsWith('WebKitWebProces');

// Starts a window manager on the display and resolves once it manages it (it names itself on
// the root window); `stop` ends it by its pid, `errors()` is what it wrote on standard error.
// Under load metacity now and then ends at start-up with nothing said, before the host runs:
// that start is tried again, twice at most, and the third such end fails the test.
export async function startWindowManager(command = ['metacity', '--sm-disable']) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await startWindowManagerOnce(command);
    } catch (e) {
      if (attempt >= 3 || !e.endedAtStart) throw e;
      console.error(`${command[0]} ended at start-up (${e.message.trim()}); starting it again`);
    }
  }
}

async function startWindowManagerOnce(command) {
  const proc = spawn(command[0], command.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  proc.stderr.on('data', (d) => (errors += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + k_wait_ms;
  for (;;) {
    if (proc.exitCode !== null || proc.signalCode !== null)
      throw Object.assign(new Error(`${command[0]} ended (${proc.exitCode} ${proc.signalCode}): ${errors}`), {
        endedAtStart: true,
      });
    const check = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
    if (/window id # 0x/.test(check)) break;
    if (Date.now() > deadline) throw new Error(`${command[0]} does not manage the display: ${errors}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
  };
  return { proc, stop, errors: () => errors };
}
