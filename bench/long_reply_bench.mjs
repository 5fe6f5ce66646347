// A long reply streamed into the popup at the rate of a fast server: a summary, then a rewrite of
// it, each of SIZE bytes, once at 100 KiB and once at SIZE. For each it reports the time from the
// server's last byte to the last line on screen, the longest main-thread task while it streamed
// (the longest gap of a heartbeat in the page), the page's main-thread time, and the ratio of the
// large run's main-thread time to the small one's.
// Usage: node bench/long_reply_bench.mjs build/morvik [bytes=1048576] [bytesPerMs=512]
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';

import { control, gotoWindow, k_popup_hotkey, launchBrowser, startMorvik } from '../tests/e2e/harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_large = Number(process.argv[3] ?? 1024 * 1024);
const k_rate = Number(process.argv[4] ?? 512); // bytes of text per millisecond
const k_small = 100 * 1024;
const k_demo = fileURLToPath(new URL('../demo/desktop.json', import.meta.url));
const k_wait_ms = 600_000;
const k_end = 'ENDOFREPLY';

const now = () => performance.timeOrigin + performance.now();

// Summary-shaped text of about `bytes`: labelled sections of 80-character lines, in tokens of
// one word each, ending in the end mark.
function tokens(bytes) {
  const out = ['Topic: a long thread\n', 'Who said what:'];
  let size = out.join('').length;
  let line = 0;
  for (let i = 0; size < bytes - 40; i++) {
    const word = ` w${i}`;
    out.push(word);
    size += word.length;
    line += word.length;
    if (line > 80) {
      out.push('\n');
      size += 1;
      line = 0;
    }
  }
  out.push(`\nOutcomes: ${k_end}`);
  return out;
}

// Streams the reply set by the bench, a few tokens per write every millisecond; other runs
// (the automatic evaluation) get a short one.
function startServer() {
  const state = { next: null, lastWrite: 0, firstWrite: 0 };
  const server = createServer((req, res) => {
    req.resume();
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
    const event = (content) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;
    const reply = state.next;
    state.next = null;
    if (!reply) {
      res.end(event('Status: a long thread') + 'data: [DONE]\n\n');
      return;
    }
    req.socket.setNoDelay(true);
    let i = 0;
    state.firstWrite = now();
    const tick = () => {
      let batch = '';
      let bytes = 0;
      while (i < reply.length && bytes < k_rate) {
        batch += event(reply[i]);
        bytes += reply[i].length;
        i += 1;
      }
      if (batch !== '') res.write(batch);
      state.lastWrite = now();
      if (i === reply.length) res.end('data: [DONE]\n\n');
      else setTimeout(tick, 1);
    };
    tick();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, state, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

// In the page before its script: a heartbeat whose longest gap is the longest main-thread task,
// and an observer that stamps the end mark's arrival in the output pane from the mutated nodes
// alone (reading the whole text at every mutation would be the cost measured).
function instrument(endMark) {
  const b = (window.__bench = { armed: false, gap: 0, seen: 0 });
  let last = performance.now();
  const beat = () => {
    const t = performance.now();
    if (b.armed) b.gap = Math.max(b.gap, t - last);
    last = t;
    setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  const has = (node) =>
    node && (node.nodeType === 3 ? node.data.includes(endMark) : (node.textContent ?? '').includes(endMark));
  new MutationObserver((records) => {
    if (!b.armed || b.seen) return;
    for (const r of records) {
      if (!r.target.closest?.('.output-wrap') && !r.target.parentElement?.closest('.output-wrap')) continue;
      if ((r.type === 'characterData' && has(r.target)) || [...r.addedNodes].some(has)) {
        b.seen = performance.timeOrigin + performance.now();
        return;
      }
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

async function measure(page, cdp, llm, run) {
  await page.evaluate(() => Object.assign(window.__bench, { armed: true, gap: 0, seen: 0 }));
  const before = await taskSeconds(cdp);
  await run();
  await page.waitForFunction(() => window.__bench.seen > 0, null, { timeout: k_wait_ms, polling: 50 });
  await page.waitForSelector('.run-btn[title="Regenerate"]', { timeout: k_wait_ms });
  const after = await taskSeconds(cdp);
  const { gap, seen } = await page.evaluate(() => ({ ...window.__bench, armed: (window.__bench.armed = false) }));
  return {
    stream: llm.state.lastWrite - llm.state.firstWrite,
    lastLine: seen - llm.state.lastWrite,
    longest: gap,
    busy: (after - before) * 1000,
  };
}

const llm = await startServer();
const app = await startMorvik(binary, ['--scene', k_demo], {
  settings: {
    'config.json': { version: 2, onboarded: true, endpoint: llm.url, model: 'bench', theme: 'dark', language: 'en' },
  },
});
const browser = await launchBrowser();
try {
  const rows = [];
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 640, height: 620 });
  await page.addInitScript(instrument, k_end);
  await gotoWindow(page, app, 'main');
  await page.waitForSelector('.popup');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await control(app, 'POST', 'hotkey', k_popup_hotkey);
  for (const bytes of [k_small, k_large]) {
    await page.waitForSelector('.action-chips .chip-btn:not([disabled])', { timeout: k_wait_ms });
    const reply = tokens(bytes);
    llm.state.next = reply;
    const summary = await measure(page, cdp, llm, () => page.click('.action-chips .chip-btn >> nth=0'));
    llm.state.next = reply;
    const rewrite = await measure(page, cdp, llm, async () => {
      await page.click('.action-chips .chip-btn >> nth=1');
      await page.fill('.instruction-field', 'shorter');
      await page.press('.instruction-field', 'Enter');
    });
    rows.push({ bytes, summary, rewrite });
  }
  const f = (x) => `${x.toFixed(0)} ms`;
  console.log(`tokens of one word, ${k_rate} bytes a millisecond`);
  console.log('| pane | bytes | streamed in | last byte → last line | longest task | main-thread time |');
  console.log('|---|---|---|---|---|---|');
  for (const { bytes, summary, rewrite } of rows) {
    for (const [pane, r] of [
      ['summary', summary],
      ['reply (rewrite)', rewrite],
    ]) {
      console.log(`| ${pane} | ${bytes} | ${f(r.stream)} | ${f(r.lastLine)} | ${f(r.longest)} | ${f(r.busy)} |`);
    }
  }
  const [small, large] = rows;
  console.log(
    `main-thread time ratio ${large.bytes}/${small.bytes} bytes: summary ${(large.summary.busy / small.summary.busy).toFixed(1)}, reply ${(large.rewrite.busy / small.rewrite.busy).toFixed(1)}`,
  );
} finally {
  await browser.close();
  await app.stop();
  llm.server.close();
}
