// Streamed text in the popup: from the model server's write of a chunk to the chunk's text in
// the popup's DOM, beside the time the same chunk's frame reaches a bare WebSocket listener on the
// page's own connection (the floor: delivery to the page, before the bridge, the view and the
// frame-paced update). Usage: node bench/popup_stream_bench.mjs build/morvik [chunks] [gapMs]
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';

import { control, gotoWindow, k_popup_hotkey, launchBrowser, startMorvik } from '../tests/e2e/harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_chunks = Number(process.argv[3] ?? 400);
const k_gap_ms = Number(process.argv[4] ?? 8);
const k_demo = fileURLToPath(new URL('../demo/desktop.json', import.meta.url));
const k_wait_ms = 60_000;

const now = () => performance.timeOrigin + performance.now();

// A chat-completions server that streams `Status:` and then one numbered token per chunk,
// recording when each chunk was written.
function startServer() {
  const written = [];
  let streams = 0;
  const server = createServer((req, res) => {
    req.resume();
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    streams += 1;
    if (streams > 1) {
      // Only the first run (the automatic evaluation) is measured.
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end('data: [DONE]\n\n');
      return;
    }
    req.socket.setNoDelay(true);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
    const event = (content) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;
    res.write(event('Status:'));
    let i = 0;
    const next = () => {
      if (i === k_chunks) {
        res.end('data: [DONE]\n\n');
        return;
      }
      res.write(event(` x${i}`));
      written[i] = now();
      i += 1;
      setTimeout(next, k_gap_ms);
    };
    setTimeout(next, 50);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, written, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Runs in the page before its script: one more listener on every WebSocket the page opens, and
// an observer of the analysis pane's text.
function instrument() {
  window.__bench = { ws: [], dom: [], listening: 0 };
  const listens = new Set();
  const stamp = () => performance.timeOrigin + performance.now();
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    send(data) {
      const f = JSON.parse(data);
      if (f.cmd === 'fw:event.listen' && f.args.event === 'popup-shown') listens.add(f.id);
      super.send(data);
    }
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (ev) => {
        const t = stamp();
        if (typeof ev.data !== 'string') return;
        if (ev.data.startsWith('{"kind":"answer"')) {
          if (listens.delete(JSON.parse(ev.data).id)) window.__bench.listening += 1;
          return;
        }
        if (!ev.data.startsWith('{"kind":"channel"')) return;
        const m = /[xX](\d+)/.exec(ev.data);
        if (m && window.__bench.ws[m[1]] === undefined) window.__bench.ws[m[1]] = t;
      });
    }
  };
  let shown = -1;
  new MutationObserver(() => {
    const t = stamp();
    const text = document.querySelector('.analysis-pane')?.textContent ?? '';
    let last = -1;
    for (const m of text.matchAll(/[xX](\d+)/g)) last = Math.max(last, Number(m[1]));
    for (let i = shown + 1; i <= last; i++) window.__bench.dom[i] = t;
    shown = Math.max(shown, last);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

function stats(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { n: v.length, median: at(0.5), p90: at(0.9), p99: at(0.99), max: v.at(-1) };
}

const ms = (x) => `${x.toFixed(2)} ms`;

const llm = await startServer();
const app = await startMorvik(binary, ['--scene', k_demo], {
  settings: {
    'config.json': { version: 2, onboarded: true, endpoint: llm.url, model: 'bench', theme: 'dark', language: 'en' },
  },
});
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 640, height: 620 });
  await page.addInitScript(instrument);
  await gotoWindow(page, app, 'main');
  await page.waitForSelector('.popup');
  // The view's two "popup-shown" registrations are answered before the hotkey.
  await page.waitForFunction(() => window.__bench.listening >= 2, null, { timeout: k_wait_ms });
  await control(app, 'POST', 'hotkey', k_popup_hotkey);
  await page.waitForFunction((n) => window.__bench.dom[n - 1] !== undefined, k_chunks, { timeout: k_wait_ms });
  const { ws, dom } = await page.evaluate(() => window.__bench);
  const floor = llm.written.map((w, i) => ws[i] - w);
  const shown = llm.written.map((w, i) => dom[i] - w);
  const extra = llm.written.map((_, i) => dom[i] - ws[i]);
  const rows = [
    ['write → bare WebSocket listener (floor)', stats(floor)],
    ['write → text in the popup DOM', stats(shown)],
    ['listener → DOM (the view and its frame)', stats(extra)],
  ];
  console.log(`${k_chunks} chunks, one every ${k_gap_ms} ms`);
  console.log('| path | chunks | median | p90 | p99 | max |');
  console.log('|---|---|---|---|---|---|');
  for (const [name, s] of rows)
    console.log(`| ${name} | ${s.n} | ${ms(s.median)} | ${ms(s.p90)} | ${ms(s.p99)} | ${ms(s.max)} |`);
} finally {
  await browser.close();
  await app.stop();
  llm.server.close();
}
