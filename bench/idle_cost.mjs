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

// The cost over `secs` seconds; a thread started meanwhile counts whole, one that ended is
// missed (the figure is a lower bound then; `ended` says how many).
async function measure(root, secs) {
  const before = threads(root);
  const started = Date.now();
  await delay(secs * 1000);
  const after = threads(root);
  const elapsed = (Date.now() - started) / 1000;
  const rows = [];
  for (const [key, t] of after) {
    const b = before.get(key) ?? { switches: 0, cpuNs: 0 };
    rows.push({ key, name: t.name, switches: t.switches - b.switches, cpuNs: t.cpuNs - b.cpuNs });
  }
  const ended = [...before.keys()].filter((k) => !after.has(k)).length;
  const switches = rows.reduce((n, r) => n + r.switches, 0);
  const cpuMs = rows.reduce((n, r) => n + r.cpuNs, 0) / 1e6;
  rows.sort((a, b) => b.switches - a.switches);
  return { elapsed, switches, cpuMs, rows, ended, threads: after.size };
}

function pss(root) {
  let kb = 0;
  for (const p of processTree(root)) {
    const rollup = read(`/proc/${p.pid}/smaps_rollup`);
    kb += Number(/^Pss:\s+(\d+) kB/m.exec(rollup ?? '')?.[1] ?? 0);
  }
  return kb / 1024;
}

const loadavg = () => read('/proc/loadavg').split(' ').slice(0, 3).join(' ');

function report(title, m, extra = '') {
  const perMinute = (m.cpuMs / m.elapsed) * 60;
  console.log(
    `${title}: ${(m.switches / m.elapsed).toFixed(2)} wake-ups/s, CPU ${perMinute.toFixed(1)} ms/min ` +
      `(${((m.cpuMs / (m.elapsed * 1000)) * 100).toFixed(3)} %), ${m.threads} threads` +
      `${m.ended ? `, ${m.ended} ended meanwhile` : ''}${extra}; load ${loadavg()}`,
  );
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
    report(`web host, reminders ${remindersOn ? 'on' : 'off'}`, m, `, PSS ${pss(app.pid).toFixed(1)} MB`);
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
    report('desktop host, all hidden', hidden, `, PSS ${pss(host.proc.pid).toFixed(1)} MB`);
    const from = host.reports.mark();
    await new Promise((resolve, reject) =>
      execFile('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+space'], (e) => (e ? reject(e) : resolve())),
    );
    await host.reports.wait('shown main', from);
    await delay(5000);
    console.log(`desktop host, popup shown: PSS ${pss(host.proc.pid).toFixed(1)} MB; load ${loadavg()}`);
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
