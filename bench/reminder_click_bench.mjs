// One Done click in the reminders window with many pending items: the web host with N items in
// its settings folder, the reminders page in chromium at the window's size, then Done on the
// first row, one click after the other. For each click, measured in the page from the click
// event's time stamp: the command's answer handled (the program saves the list first), the
// first frame painted without the row (the answer removes it), and the frame painted after the
// reload that the command's broadcast causes (both of its answers handled, nothing more asked).
// Beside them the renderer's main-thread time over the whole click (CDP TaskDuration: its
// tasks' wall time) and that thread's CPU time (CDP ThreadTime, which moves less with the load
// of other processes); neither counts the program's own work.
// Reports the median of the measured clicks (the first of each size is a warm-up) and the
// ratio of the largest size to the smallest.
// Usage: node bench/reminder_click_bench.mjs build/morvik [sizes=100,1000] [clicks=9]
import { readFileSync } from 'node:fs';

import { launchBrowser, startMorvik } from '../tests/e2e/harness.mjs';
import { k_wait_ms, windowPage } from '../tests/e2e/views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_sizes = (process.argv[3] ?? '100,1000').split(',').map(Number);
const k_clicks = Number(process.argv[4] ?? 9);
const k_sources = ['slack:#budget', 'zalo:Minh', 'whatsapp:Landlord', 'slack:design'];

// Pending items of every listed app, some with an assigner, a deadline or a deferral.
function items(n) {
  const now = Math.floor(Date.now() / 1000);
  return Array.from({ length: n }, (_, i) => ({
    id: i + 1,
    description: `Task number ${i + 1}: send the figures and call back about the venue`,
    source: k_sources[i % k_sources.length],
    assigner: i % 3 === 0 ? 'Lan' : '',
    deadline: i % 5 === 0 ? 'today 5pm' : '',
    detectedAt: now - 60 * (i % 600),
    status: 'pending',
    deferredCount: i % 7 === 0 ? 1 : 0,
  }));
}

// Watches the page's IPC socket: each invoke sent and each answer handled, so that a click's
// end (the reload's answers handled) is known in the page.
function watchIpc() {
  const Native = window.WebSocket;
  const ipc = { pending: new Map(), sinceMark: [], onIdle: null };
  window.__ipc = ipc;
  window.WebSocket = class extends Native {
    send(data) {
      try {
        const f = JSON.parse(data);
        if (f.kind === 'invoke') {
          ipc.pending.set(f.id, f.cmd);
          ipc.sinceMark.push({ id: f.id, cmd: f.cmd, answeredAt: undefined });
        }
      } catch {
        // not a frame of ours
      }
      super.send(data);
    }
    set onmessage(handler) {
      super.onmessage = (ev) => {
        handler(ev);
        // The head alone: parsing a whole list again would be counted as the page's work.
        const head = /^\{"kind":"answer","id":(\d+)/.exec(String(ev.data).slice(0, 48));
        if (!head) return;
        const id = Number(head[1]);
        ipc.pending.delete(id);
        for (const s of ipc.sinceMark) if (s.id === id) s.answeredAt = performance.now();
        ipc.onIdle?.();
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
}

// In the page: arms the observers for one click on the first row's Done and answers once the
// click has ended, with the times from the click event.
function armClick() {
  const ipc = window.__ipc;
  const list = document.querySelector('.reminder-list');
  const rowCount = () => list.querySelectorAll('.reminder-row').length;
  const before = rowCount();
  // The rAF callback runs before the frame is drawn; a task posted from it runs after.
  const afterPaint = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve(performance.now());
        ch.port2.postMessage(null);
      }),
    );
  const t = {};
  ipc.sinceMark = [];
  const done = document.querySelector('.reminder-row .r-done');
  done.addEventListener('click', (e) => (t.click = e.timeStamp), { once: true, capture: true });
  const removed = new Promise((resolve) => {
    const mo = new MutationObserver(() => {
      if (rowCount() >= before) return;
      mo.disconnect();
      t.removedAt = performance.now();
      resolve(afterPaint());
    });
    mo.observe(list, { childList: true, subtree: true });
  });
  const reloaded = new Promise((resolve) => {
    ipc.onIdle = () => {
      const reload = ipc.sinceMark.some((s) => s.cmd === 'list_reminders' && s.answeredAt);
      if (!reload || ipc.pending.size > 0 || t.removedAt === undefined) return;
      ipc.onIdle = null;
      resolve(afterPaint());
    };
  });
  window.__click = Promise.all([removed, reloaded]).then(([removedPainted, reloadPainted]) => ({
    answered: ipc.sinceMark.find((s) => s.cmd === 'complete_reminder').answeredAt - t.click,
    removed: removedPainted - t.click,
    reloaded: reloadPainted - t.click,
    rows: rowCount(),
  }));
  return before;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function runSize(browser, n) {
  const reminder = { enabled: true, time: '23:59' };
  const config = { version: 2, onboarded: true, language: 'en', reminder };
  const settings = { 'config.json': config, 'action_items.json': items(n) };
  const app = await startMorvik(binary, [], { settings });
  const { page, errors } = await windowPage(browser, app, 'reminder', null);
  try {
    await page.waitForFunction((n) => document.querySelectorAll('.reminder-row').length === n, n, {
      timeout: k_wait_ms,
    });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const mainThread = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const value = (name) => metrics.find((m) => m.name === name).value * 1000;
      return { busy: value('TaskDuration'), cpu: value('ThreadTime') };
    };
    const runs = [];
    for (let i = 0; i <= k_clicks; ++i) {
      const before = await page.evaluate(armClick);
      const box = await page.locator('.reminder-row .r-done').first().boundingBox();
      const start = await mainThread();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      const r = await page.evaluate(() => window.__click);
      const end = await mainThread();
      if (r.rows !== before - 1) throw new Error(`click ${i}: ${r.rows} rows, not ${before - 1}`);
      if (i > 0) runs.push({ ...r, busy: end.busy - start.busy, cpu: end.cpu - start.cpu });
    }
    if (errors.length > 0) throw new Error(`page errors: ${errors.join('; ')}`);
    return {
      n,
      answered: median(runs.map((r) => r.answered)),
      removed: median(runs.map((r) => r.removed)),
      reloaded: median(runs.map((r) => r.reloaded)),
      busy: median(runs.map((r) => r.busy)),
      cpu: median(runs.map((r) => r.cpu)),
      maxReloaded: Math.max(...runs.map((r) => r.reloaded)),
    };
  } finally {
    await page.close();
    await app.stop();
  }
}

const browser = await launchBrowser();
await browser.context.addInitScript(watchIpc);
try {
  const results = [];
  for (const n of k_sizes) results.push(await runSize(browser, n));
  const ms = (x) => `${x.toFixed(1)} ms`;
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`median of ${k_clicks} clicks (one warm-up before them), load average ${load}`);
  console.log(
    'items | click → answer | click → row gone, painted | click → reload painted (max) | ' + 'main thread | its CPU',
  );
  for (const r of results) {
    const reload = `${ms(r.reloaded)} (${ms(r.maxReloaded)})`;
    const row = [ms(r.answered), ms(r.removed), reload, ms(r.busy), ms(r.cpu)];
    console.log(`${r.n} | ${row.join(' | ')}`);
  }
  const [small, large] = [results[0], results.at(-1)];
  if (results.length > 1) {
    const ratio = (k) => (large[k] / small[k]).toFixed(2);
    console.log(
      `ratio ${large.n} ÷ ${small.n}: row gone ${ratio('removed')}, ` +
        `reload ${ratio('reloaded')}, main thread ${ratio('busy')}, its CPU ${ratio('cpu')}`,
    );
  }
} finally {
  await browser.close();
}
