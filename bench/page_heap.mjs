// What the pages keep through popup cycles: the web host on the demo desktop with its four
// pages in chromium, driven through the cycles of bench/popup_cycles.mjs (the hotkey through
// the control route, Esc as a key press in the popup page). At each mark, after a forced
// collection in every page: the JavaScript heap in use, the DOM counters (nodes, listeners)
// and the web host process's PSS; at the first mark after the warm-up and at the last, a heap
// snapshot of every page, and the constructors whose objects grew most between the two.
// Usage: node bench/page_heap.mjs build/morvik [cycles=100] [warmup=10]
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';
import { control, gotoWindow, k_labels, k_popup_hotkey, launchBrowser, startMorvik } from '../tests/e2e/harness.mjs';
import { marksUpTo, runCycles, settings, startModel } from './popup_cycles.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const cycles = Number(process.argv[3] ?? 100);
const warmup = Number(process.argv[4] ?? 10);
const demo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../demo/desktop.json');

const pssMb = (pid) => {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return (Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) / 1024).toFixed(1);
};

// Objects by constructor (or kind, for strings, code and the rest): count and bytes.
async function snapshot(cdp) {
  const chunks = [];
  const onChunk = ({ chunk }) => chunks.push(chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  const {
    snapshot: { meta },
    nodes,
    strings,
  } = JSON.parse(chunks.join(''));
  const fields = meta.node_fields.length;
  const at = (name) => meta.node_fields.indexOf(name);
  const [type, name, size] = [at('type'), at('name'), at('self_size')];
  const types = meta.node_types[type];
  const groups = new Map();
  for (let i = 0; i < nodes.length; i += fields) {
    const kind = types[nodes[i + type]];
    const key = kind === 'object' || kind === 'closure' ? `${kind} ${strings[nodes[i + name]]}` : `(${kind})`;
    const g = groups.get(key) ?? { count: 0, bytes: 0 };
    g.count += 1;
    g.bytes += nodes[i + size];
    groups.set(key, g);
  }
  return groups;
}

function growth(before, after, top = 12) {
  const rows = [...after].map(([key, a]) => {
    const b = before.get(key) ?? { count: 0, bytes: 0 };
    return { key, count: a.count - b.count, bytes: a.bytes - b.bytes };
  });
  return rows
    .filter((r) => r.bytes > 0 || r.count > 0)
    .sort((x, y) => y.bytes - x.bytes)
    .slice(0, top);
}

async function main() {
  const model = await startModel(binary);
  const app = await startMorvik(binary, ['--scene', demo], { settings: { 'config.json': settings(model.url) } });
  const browser = await launchBrowser();
  try {
    const pages = {};
    for (const label of k_labels) {
      const page = await browser.context.newPage();
      if (label === 'main') await page.setViewportSize({ width: 640, height: 620 });
      page.on('pageerror', (e) => console.error(`${label}: ${e}`));
      await gotoWindow(page, app, label);
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send('HeapProfiler.enable');
      pages[label] = { page, cdp };
    }
    const popup = pages.main.page;
    // The popup page listens for its shows before the first hotkey.
    await popup.waitForSelector('.popup');
    const windows = async () => (await control(app, 'GET', 'windows')).body;
    const until = async (test) => {
      const end = Date.now() + 30_000;
      while (!test(await windows())) {
        if (Date.now() > end) throw new Error('the popup did not change');
        await delay(20);
      }
    };
    const drive = {
      mark: () => 0,
      pressHotkey: () => control(app, 'POST', 'hotkey', k_popup_hotkey),
      shown: () => until((w) => w.main.visible),
      evaluate: (script) => popup.evaluate(`(async () => { ${script} })()`),
      pressEscape: () => popup.keyboard.press('Escape'),
      hidden: () => until((w) => !w.main.visible),
    };
    const marks = marksUpTo(cycles, [0, warmup, 100, 500]);
    let first = null;
    await runCycles(model, drive, cycles, marks, async (cycle) => {
      await delay(1000);
      const line = [`after ${String(cycle).padStart(4)} cycles: web host PSS ${pssMb(app.pid)} MB;`];
      const shots = {};
      for (const [label, { cdp }] of Object.entries(pages)) {
        await cdp.send('HeapProfiler.collectGarbage');
        const { usedSize } = await cdp.send('Runtime.getHeapUsage');
        const dom = await cdp.send('Memory.getDOMCounters');
        line.push(
          `${label} heap ${(usedSize / 1024).toFixed(0)} KiB, ${dom.nodes} nodes, ${dom.jsEventListeners} listeners;`,
        );
        if (cycle === warmup || cycle === cycles) shots[label] = await snapshot(cdp);
      }
      console.log(line.join(' '));
      if (cycle === warmup) first = shots;
      else if (cycle === cycles && first) {
        for (const label of k_labels) {
          console.log(`  ${label}: grown from cycle ${warmup} to ${cycles}`);
          for (const r of growth(first[label], shots[label]))
            console.log(`    ${String(r.bytes).padStart(9)} B ${String(r.count).padStart(7)} objects  ${r.key}`);
        }
      }
    });
  } finally {
    await browser.close();
    await app.stop();
    await model.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
