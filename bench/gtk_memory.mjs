// Memory of the desktop host's process tree with the popup shown (run through
// bench/gtk_memory.sh): PSS and RSS from /proc/PID/smaps_rollup for the program and every
// process below it. With `web`, the web host's process instead, with the four pages open in
// chromium (whose own processes are listed apart). With `cycles N`, the desktop host under a
// window manager (metacity when installed) through N popup cycles (bench/popup_cycles.mjs),
// the tree measured before the first and after cycles 10, 100, 500 and N. Usage:
// node bench/gtk_memory.mjs build/morvik [settle_ms] [web | cycles N]
import { execFile, spawnSync } from 'node:child_process';
import { closeSync, openSync, readFileSync, readSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { control, gotoWindow, k_popup_hotkey, launchBrowser, startMorvik } from '../tests/e2e/harness.mjs';
import { isWebProcess, processTree, startDesktopHost, startWindowManager } from '../tests/gtk/host.mjs';
import { marksUpTo, runCycles, settings, startModel } from './popup_cycles.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const settleMs = Number(process.argv[3] ?? 5000);
const web = process.argv[4] === 'web';
const cycles = process.argv[4] === 'cycles' ? Number(process.argv[5] ?? 500) : null;

function memory({ pid, name }) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
    return { pid, name, pss: kb('Pss'), rss: kb('Rss'), anon: kb('Pss_Anon'), file: kb('Pss_File') };
  } catch {
    return null;
  }
}

// The resident pages of the whole tree with every page counted once, whoever else maps it:
// what the tree holds, which PSS (shares of pages other processes map too) is not. Reads the
// page frame numbers from /proc/PID/pagemap, which only root sees; null otherwise.
function treeResident(pids) {
  const frames = new Set();
  for (const pid of pids) {
    let fd;
    try {
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
      const smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n');
      for (let i = 0; i < smaps.length; ++i) {
        const range = /^([0-9a-f]+)-([0-9a-f]+) /.exec(smaps[i]);
        if (!range) continue;
        const rss = /^Rss:\s+(\d+)/m.exec(smaps.slice(i, i + 6).join('\n'));
        if (!rss || rss[1] === '0') continue;
        const first = Number(BigInt(`0x${range[1]}`) / 4096n);
        const pages = Number(BigInt(`0x${range[2]}`) / 4096n) - first;
        const buf = Buffer.alloc(pages * 8);
        readSync(fd, buf, 0, buf.length, first * 8);
        for (let p = 0; p < pages; ++p) {
          const entry = buf.readBigUInt64LE(p * 8);
          if (!(entry >> 63n)) continue;
          const frame = entry & ((1n << 55n) - 1n);
          if (frame === 0n) return null;
          frames.add(frame);
        }
      }
    } catch {
      return null;
    } finally {
      if (fd !== undefined) closeSync(fd);
    }
  }
  return frames.size * 4;
}

const mb = (kb) => (kb / 1024).toFixed(1).padStart(7);

function print(title, rows) {
  console.log(`${title}\n    pid  process           PSS MB  RSS MB   (anon    file)`);
  for (const r of rows)
    console.log(
      `${String(r.pid).padStart(7)}  ${r.name.padEnd(16)} ${mb(r.pss)} ${mb(r.rss)} (${mb(r.anon)} ${mb(r.file)})`,
    );
  const total = (key) => rows.reduce((sum, r) => sum + r[key], 0);
  console.log(`total (${rows.length} processes)  ${mb(total('pss'))} ${mb(total('rss'))}`);
  const held = treeResident(rows.map((r) => r.pid));
  console.log(`resident, each page once: ${held === null ? 'n/a (needs root)' : `${mb(held).trim()} MB`}`);
}

async function desktop() {
  const host = startDesktopHost(binary);
  try {
    await host.ready();
    const from = host.reports.mark();
    await new Promise((resolve, reject) =>
      execFile('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+space'], (e) => (e ? reject(e) : resolve())),
    );
    await host.reports.wait('shown main', from);
    await host.reports.wait('focused main', from);
    // The pages settle (fonts, first paint, idle collection) before the figures are read.
    await delay(settleMs);
    const rows = processTree(host.proc.pid).map(memory).filter(Boolean);
    print('desktop host', rows);
    console.log(`web processes: ${rows.filter(isWebProcess).length}`);
    console.log(`other WebKit, chromium or morvik processes on the machine: ${othersSharing(rows)}`);
  } finally {
    await host.stop();
  }
}

async function webHost() {
  const app = await startMorvik(binary, ['--scene', 'demo/desktop.json'], {
    settings: { 'config.json': { version: 2, onboarded: true } },
  });
  const browser = await launchBrowser();
  try {
    for (const label of app.urls.keys()) await gotoWindow(await browser.context.newPage(), app, label);
    await control(app, 'POST', 'hotkey', k_popup_hotkey);
    await delay(settleMs);
    print('web host', processTree(app.pid).map(memory).filter(Boolean));
    const chromium = processTree(process.pid).filter((p) => p.pid !== process.pid && p.pid !== app.pid);
    print('chromium (the browser, not ours)', chromium.map(memory).filter(Boolean));
  } finally {
    await browser.close();
    await app.stop();
  }
}

// WebKit processes outside our tree share the library pages and so lower our share of them.
function othersSharing(ours) {
  const mine = new Set(ours.map((p) => p.pid));
  return readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d) && !mine.has(Number(d)))
    .filter((d) => {
      try {
        return /^(WebKit|chromium|morvik)/.test(readFileSync(`/proc/${d}/comm`, 'utf8'));
      } catch {
        return false;
      }
    }).length;
}

const xdotool = (...args) =>
  new Promise((resolve, reject) => execFile('xdotool', args, (e) => (e ? reject(e) : resolve())));

async function desktopCycles() {
  const wm = spawnSync('sh', ['-c', 'command -v metacity']).status === 0 ? await startWindowManager() : null;
  const model = await startModel(binary);
  const host = startDesktopHost(binary, settings(model.url));
  const windows = async () => JSON.parse((await host.ask('windows', /^windows /)).slice('windows '.length));
  const within = (ms, promise) => Promise.race([promise, delay(ms).then(() => false)]);
  let escapes = 0;
  const drive = {
    mark: () => host.reports.mark(),
    pressHotkey: () => host.pressHotkey(),
    // Shown with the focus; the focus report is left out while the hotkey's key grab lasts.
    shown: async (from) => {
      await host.reports.wait('shown main', from);
      const end = Date.now() + 10_000;
      while (!(await windows()).main.focused) {
        if (Date.now() > end) throw new Error('the popup did not get the focus');
        await delay(20);
      }
    },
    evaluate: (script) => host.evaluate('main', script),
    pressEscape: () => xdotool('key', '--clearmodifiers', 'Escape'),
    // Now and then the X server hands a key sent right after the show to nobody: Esc again.
    hidden: async (from) => {
      for (
        let tries = 1;
        !(await within(
          3000,
          host.reports.wait('hidden main', from).then(() => true),
        ));
        ++tries
      ) {
        if (tries === 5) throw new Error('Esc did not hide the popup');
        ++escapes;
        await xdotool('key', '--clearmodifiers', 'Escape');
      }
    },
  };
  const rows = [];
  try {
    await host.ready();
    console.log(`window manager: ${wm ? 'metacity' : 'none'}; ${cycles} cycles`);
    await runCycles(model, drive, cycles, marksUpTo(cycles), async (cycle, elapsed) => {
      await delay(settleMs);
      const tree = processTree(host.proc.pid).map(memory).filter(Boolean);
      print(`after ${cycle} cycles (${(elapsed / 1000).toFixed(0)} s)`, tree);
      console.log(`other WebKit, chromium or morvik processes on the machine: ${othersSharing(tree)}`);
      rows.push({ cycle, tree });
    });
  } finally {
    await host.stop();
    await model.stop();
    await wm?.stop();
  }
  summary(rows);
  console.log(`Esc pressed again: ${escapes} times`);
}

// One line per mark: PSS of the tree and of each process (program, network, web), then the
// anonymous part alone, in MB. The file-backed part moves with whatever else maps the same
// libraries; the anonymous part is the processes' own.
function summary(rows) {
  const role = (p) => (isWebProcess(p) ? 'web' : p.name.startsWith('WebKitNetwork') ? 'network' : 'program');
  const sum = (list, key) => list.reduce((n, p) => n + p[key], 0);
  console.log('\n            PSS MB: total program network     web | anonymous: total program network     web');
  for (const { cycle, tree } of rows) {
    const cells = (key) =>
      [tree, ...['program', 'network', 'web'].map((r) => tree.filter((p) => role(p) === r))].map((l) =>
        mb(sum(l, key)),
      );
    console.log(
      `${String(cycle).padStart(4)} cycles      ${cells('pss').join('')} |          ${cells('anon').join('')}`,
    );
  }
}

const main = web ? webHost : cycles !== null ? desktopCycles : desktop;

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
