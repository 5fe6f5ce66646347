// Memory of the desktop host's process tree with the popup shown (run through
// bench/gtk_memory.sh): PSS and RSS from /proc/PID/smaps_rollup for the program and every
// process below it. Usage: node bench/gtk_memory.mjs build/morvik [settle_ms]
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { isWebProcess, processTree, startDesktopHost } from '../tests/gtk/host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const settleMs = Number(process.argv[3] ?? 5000);

function memory({ pid, name }) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
    return { pid, name, pss: kb('Pss'), rss: kb('Rss'), anon: kb('Pss_Anon'), file: kb('Pss_File') };
  } catch {
    return null;
  }
}

const mb = (kb) => (kb / 1024).toFixed(1).padStart(7);

async function main() {
  const host = startDesktopHost(binary);
  try {
    await host.ready();
    const from = host.reports.mark();
    await new Promise((resolve, reject) =>
      execFile('xdotool', ['key', '--clearmodifiers', 'ctrl+a'], (e) => (e ? reject(e) : resolve())),
    );
    await host.reports.wait('shown main', from);
    await host.reports.wait('focused main', from);
    // The pages settle (fonts, first paint, idle collection) before the figures are read.
    await delay(settleMs);
    const rows = processTree(host.proc.pid).map(memory).filter(Boolean);
    console.log('    pid  process           PSS MB  RSS MB   (anon    file)');
    for (const r of rows) console.log(`${String(r.pid).padStart(7)}  ${r.name.padEnd(16)} ${mb(r.pss)} ${mb(r.rss)} (${mb(r.anon)} ${mb(r.file)})`);
    const total = (key) => rows.reduce((sum, r) => sum + r[key], 0);
    const web = rows.filter(isWebProcess).length;
    console.log(`total (${rows.length} processes)  ${mb(total('pss'))} ${mb(total('rss'))}`);
    console.log(`web processes: ${web}`);
  } finally {
    await host.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
