// What waiting costs: the host started as a user leaves it (onboarded, no model server, every
// window hidden, nothing asked), then over a window of seconds the context switches of every
// thread of the whole process tree (wake-ups) and its CPU time, with PSS hidden and, for the
// desktop host, with the popup shown. Run through bench/idle_cost.sh. Usage:
// node bench/idle_cost.mjs build/morvik [seconds=40] [web-off|web-on|gtk ...]
import { execFile } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { startMorvik } from '../tests/e2e/harness.mjs';
import { processTree, startDesktopHost } from '../tests/gtk/host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const seconds = Number(process.argv[3] ?? 40);
const runs = process.argv.slice(4).length > 0 ? process.argv.slice(4) : ['web-off', 'web-on', 'gtk'];
// Start-up work (page loads, first reads, the first poller passes) is over by then.
const k_settle_ms = 8000;

const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;
  }
};

// Every thread of the tree: its context switches (voluntary and not) and its CPU time in ns.
function threads(root) {
  const out = new Map();
  for (const proc of processTree(root)) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${proc.pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      const status = read(`/proc/${proc.pid}/task/${tid}/status`);
      const sched = read(`/proc/${proc.pid}/task/${tid}/schedstat`);
      if (!status || !sched) continue;
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
      const comm = read(`/proc/${proc.pid}/task/${tid}/comm`)?.trim() ?? '?';
      out.set(`${proc.pid}/${tid}`, {
        name: `${proc.name}/${comm}`,
        switches: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches'),
        cpuNs: Number(sched.split(' ')[0]),
      });
    }
  }
  return out;
}

// CPU of the children the tree's processes started and reaped (e.g. `pgrep`), in ms: the
// kernel adds it to the parent's cutime and cstime, in clock ticks of 10 ms.
function reapedCpuMs(root) {
  let ticks = 0;
  for (const p of processTree(root)) {
    const stat = read(`/proc/${p.pid}/stat`);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ticks += Number(fields[13]) + Number(fields[14]);
  }
  return ticks * 10;
}

// The cost over `secs` seconds; a thread started meanwhile counts whole, one that ended is
// missed (the figure is a lower bound then; `ended` says how many). Children that ran and
// were reaped meanwhile add their CPU (`reapedMs`) but not their context switches.
async function measure(root, secs) {
  const before = threads(root);
  const reapedBefore = reapedCpuMs(root);
  const started = Date.now();
  await delay(secs * 1000);
  const after = threads(root);
  const reapedMs = reapedCpuMs(root) - reapedBefore;
  const elapsed = (Date.now() - started) / 1000;
  const rows = [];
  for (const [key, t] of after) {
    const b = before.get(key) ?? { switches: 0, cpuNs: 0 };
    rows.push({ key, name: t.name, switches: t.switches - b.switches, cpuNs: t.cpuNs - b.cpuNs });
  }
  const ended = [...before.keys()].filter((k) => !after.has(k)).length;
  const switches = rows.reduce((n, r) => n + r.switches, 0);
  const cpuMs = rows.reduce((n, r) => n + r.cpuNs, 0) / 1e6 + reapedMs;
  rows.sort((a, b) => b.switches - a.switches);
  const processes = processTree(root).map((p) => p.name);
  return { elapsed, switches, cpuMs, reapedMs, rows, ended, threads: after.size, processes };
}

// PSS of the tree in MB, and its anonymous part: the file-backed part shrinks while other
// processes on the machine map the same libraries, the anonymous part is the tree's own.
function pss(root) {
  let kb = 0;
  let anon = 0;
  for (const p of processTree(root)) {
    const rollup = read(`/proc/${p.pid}/smaps_rollup`) ?? '';
    kb += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    anon += Number(/^Pss_Anon:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  }
  const others = readdirSync('/proc').filter((d) => {
    if (!/^\d+$/.test(d) || processTree(root).some((p) => p.pid === Number(d))) return false;
    return /^(WebKit|chromium|morvik)/.test(read(`/proc/${d}/comm`) ?? '');
  }).length;
  return `PSS ${(kb / 1024).toFixed(1)} MB (anonymous ${(anon / 1024).toFixed(1)} MB; ${others} other WebKit, chromium or morvik processes on the machine)`;
}

const loadavg = () => read('/proc/loadavg').split(' ').slice(0, 3).join(' ');

function report(title, m, extra = '') {
  const perMinute = (m.cpuMs / m.elapsed) * 60;
  console.log(
    `${title}: ${(m.switches / m.elapsed).toFixed(2)} wake-ups/s, CPU ${perMinute.toFixed(1)} ms/min ` +
      `(${((m.cpuMs / (m.elapsed * 1000)) * 100).toFixed(3)} %), ${m.threads} threads` +
      `${m.ended ? `, ${m.ended} ended meanwhile` : ''}${m.reapedMs ? `, reaped children ${m.reapedMs} ms` : ''}` +
      `${extra}; load ${loadavg()}`,
  );
  console.log(`    processes: ${m.processes.join(', ')}`);
  for (const r of m.rows.filter((r) => r.switches > 0).slice(0, 8))
    console.log(
      `    ${(r.switches / m.elapsed).toFixed(2).padStart(7)}/s ${(r.cpuNs / 1e6).toFixed(1).padStart(8)} ms  ${r.name}`,
    );
}

async function webHost(remindersOn) {
  const config = {
    version: 2,
    onboarded: true,
    ...(remindersOn ? { reminder: { enabled: true, time: '17:30' } } : {}),
  };
  const app = await startMorvik(binary, ['--scene', 'demo/desktop.json'], { settings: { 'config.json': config } });
  try {
    await delay(k_settle_ms);
    const m = await measure(app.pid, seconds);
    report(`web host, reminders ${remindersOn ? 'on' : 'off'}`, m, `, ${pss(app.pid)}`);
  } finally {
    await app.stop();
  }
}

async function desktopHost() {
  const host = startDesktopHost(binary);
  try {
    await host.ready();
    await delay(k_settle_ms);
    const hidden = await measure(host.proc.pid, seconds);
    report('desktop host, all hidden', hidden, `, ${pss(host.proc.pid)}`);
    const from = host.reports.mark();
    await new Promise((resolve, reject) =>
      execFile('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+space'], (e) => (e ? reject(e) : resolve())),
    );
    await host.reports.wait('shown main', from);
    await delay(5000);
    console.log(`desktop host, popup shown: ${pss(host.proc.pid)}; load ${loadavg()}`);
  } finally {
    await host.stop();
  }
}

for (const run of runs) {
  if (run === 'web-off') await webHost(false);
  else if (run === 'web-on') await webHost(true);
  else if (run === 'gtk') await desktopHost();
  else throw new Error(`unknown run ${run}`);
}
