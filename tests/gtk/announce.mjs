// What a screen reader hears of the popup's runs in the desktop host: the accessibility events
// of the whole desktop are read (tests/gtk/atspi_events.py, on the session bus of this run) while
// the hotkey shows the popup and it evaluates, drafts, and summarizes until Stop. Each run's start
// and end must come as an addition to the polite live region carrying its words; a stopped run
// is told as stopped, never as ready. Run through tests/gtk/announce.sh.
// Usage: node tests/gtk/announce.mjs build/morvik
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { demoEvaluation, startFakeLlm } from '../e2e/harness.mjs';
import { failure, k_wait_ms, root, startDesktopHost, startWindowManager } from './host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const k_draft = 'OPTION:concise|Posting it now.\nOPTION:detailed|Here is the copy.\nOPTION:clarifying|Which steps?';
// Each run lasts a second or more, as a model's do: the listener reads an added paragraph's text
// after the event, and a paragraph replaced at once would be gone by then.
const reply = (text) => ({ stream: { pieces: text.split(/(?<=\s)/), style: 'plain', delayMs: 100 } });
// A summary that starts and then waits until the client goes.
const k_hanging_summary = {
  headers: { 'Content-Type': 'text/event-stream' },
  framing: 'chunked',
  ending: 'hang',
  steps: [
    { data: `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'Topic: the copy\n' } }] })}\n\n` },
  ],
};

// The listener's events, one object each, awaited by a test with a deadline.
function listen() {
  // Debian's own Python, where the accessibility bindings are installed.
  const proc = spawn('/usr/bin/python3', [path.join(root, 'tests/gtk/atspi_events.py')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const events = [];
  let ready;
  const listening = new Promise((resolve) => (ready = resolve));
  createInterface({ input: proc.stdout }).on('line', (line) => {
    if (line === 'listening') return ready();
    events.push(JSON.parse(line));
  });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  // An addition to a polite live region whose words are `text` (a pattern), from `from` on.
  const announced = async (text, from, what) => {
    const deadline = Date.now() + k_wait_ms;
    for (;;) {
      const i = events.findIndex(
        (e, n) => n >= from && e.type === 'object:children-changed:add' && e.live === 'polite' && text.test(e.text),
      );
      if (i >= 0) return i;
      if (Date.now() > deadline) {
        const heard = events.filter((e) => e.live !== '').map((e) => `${e.type} ${e.live}: ${e.text}`);
        heard.push(`(${events.length} events in all)`);
        throw new Error(`${what} was not announced (${text}); the live regions told:\n${heard.join('\n')}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // Reads the desktop's windows, as a screen reader does when one comes to the front, until the
  // popup's page has its accessible tree (the web view builds it only once it is asked for).
  const readPopup = async () => {
    const deadline = Date.now() + k_wait_ms;
    for (;;) {
      const from = events.length;
      proc.stdin.write('walk\n');
      while (!events.slice(from).some((e) => e.type === 'walked')) await new Promise((r) => setTimeout(r, 20));
      const { pages } = events.slice(from).find((e) => e.type === 'walked');
      // The popup's window is titled with the product name alone.
      if (pages.includes('Morvik')) return;
      if (Date.now() > deadline) throw new Error("the popup's page never showed an accessible tree");
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const stop = async () => {
    proc.kill('SIGTERM');
    await exited;
  };
  return { listening, events, announced, readPopup, stop };
}

// Clicks the popup's control `selector` once it is enabled.
const click = (host, selector) =>
  host.evaluate(
    'main',
    `const end = Date.now() + ${k_wait_ms}; for (;;) { const b = document.querySelector(${JSON.stringify(selector)});` +
      ' if (b && !b.disabled) { b.click(); return true; }' +
      ' if (Date.now() > end) throw new Error("not enabled: " + document.querySelector(".popup").innerText.replace(/\\n/g, " | "));' +
      ' await new Promise((r) => setTimeout(r, 20)); }',
  );

const fake = await startFakeLlm(binary, {
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
    {
      method: 'POST',
      path: '/v1/chat/completions',
      replies: [reply(demoEvaluation()), reply(k_draft), reply('ON-POINT — answers it')],
    },
  ],
});
const wm = await startWindowManager();
const ears = listen();
let host;
try {
  await ears.listening;
  host = startDesktopHost(binary, { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' });
  await host.ready();

  // The popup met once, as a screen reader user meets it: shown, its page read, hidden.
  let from = host.reports.mark();
  assert.equal(await host.ask('tray suggest', /^tray suggest /), 'tray suggest ok');
  await host.reports.wait('shown main', from);
  await ears.readPopup();
  from = host.reports.mark();
  await host.evaluate('main', 'document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); return true;');
  await host.reports.wait('hidden main', from);

  // The hotkey reads the demo's Slack thread and evaluates it.
  from = ears.events.length;
  await host.pressHotkey();
  from = await ears.announced(/^Evaluating…$/, from, "the evaluation's start");
  await ears.announced(/^Evaluation ready$/, from, "the evaluation's end");

  from = ears.events.length;
  await click(host, '.draft-btn');
  from = await ears.announced(/^Generating…$/, from, "the draft's start");
  await ears.announced(/^Reply ready/, from, "the draft's end");

  // A run stopped half-way is told as stopped.
  await fake.script({ routes: [{ method: 'POST', path: '/v1/chat/completions', replies: [k_hanging_summary] }] });
  from = ears.events.length;
  await click(host, '.chip-btn[data-action="summarize"]');
  from = await ears.announced(/^Generating…$/, from, "the summary's start");
  // Stop takes no press in its first moments: pressed until the run has ended.
  await host.evaluate(
    'main',
    `const end = Date.now() + ${k_wait_ms}; const b = () => document.querySelector(".run-btn");` +
      ' while (b().textContent === "■") { if (Date.now() > end) throw new Error("Stop took no press");' +
      ' b().click(); await new Promise((r) => setTimeout(r, 50)); } return true;',
  );
  const stopped = await ears.announced(/^Stopped/, from, 'the stopped summary');
  const after = ears.events.slice(from, stopped + 1).filter((e) => e.live === 'polite' && /ready/.test(e.text));
  assert.deepEqual(after, [], 'a stopped run was told as ready');
  console.log('announce: every run was announced at its start and its end');
} catch (e) {
  console.error(failure(e));
  process.exitCode = 1;
} finally {
  await host?.stop();
  await ears.stop();
  await wm.stop();
  await fake.stop();
}
if (process.exitCode) process.exit(process.exitCode);
