// One popup cycle as a user repeats it through a day: the popup hotkey over Slack's open thread
// of the demo desktop (read whole, 117 messages), the evaluation streamed from the fake model
// server, then Esc. Shared by the desktop and web runs of the memory benchmarks; the host
// specific steps (press the hotkey, run a script in the popup page, press Esc) come in `drive`.
import { demoEvaluation, startFakeLlm } from '../tests/e2e/harness.mjs';

export const k_thread_size = 117;
export const k_model = 'demo';

// The cycle number in the status line tells this cycle's answer from the last one's.
export function evaluation(cycle) {
  return demoEvaluation(` (cycle ${cycle})`);
}

function script(cycle) {
  const words = evaluation(cycle).split(/(?<=\s)/);
  const pieces = [];
  for (let i = 0; i < words.length; i += 3) pieces.push(words.slice(i, i + 3).join(''));
  return {
    routes: [
      { method: 'GET', path: '/v1/models', replies: [{ models: [k_model] }] },
      { method: 'POST', path: '/v1/chat/completions', replies: [{ stream: { pieces, style: 'full', delayMs: 5 } }] },
    ],
  };
}

export async function startModel(binary) {
  return startFakeLlm(binary, script(0));
}

// The settings of an onboarded user asking the fake server.
export const settings = (endpoint) => ({ version: 2, onboarded: true, endpoint, model: k_model, language: 'en' });

// Waits in the popup page until the whole thread is read and this cycle's evaluation is drawn
// with the actions enabled (the run has ended); answers the line that counts the messages read. One line: the desktop
// host takes a script per control line.
export function doneScript(cycle, timeoutMs) {
  return `const end = Date.now() + ${timeoutMs};
for (;;) {
  const pane = document.querySelector('.analysis-pane');
  const draft = document.querySelector('.draft-btn');
  const meta = document.querySelector('.scope-meta');
  if (pane && pane.textContent.includes('(cycle ${cycle})') && draft && !draft.disabled &&
      document.querySelector('.health-badge')) {
    return { read: meta ? meta.textContent : '' };
  }
  if (Date.now() > end) return { timeout: true, text: pane ? pane.textContent.slice(0, 200) : null };
  await new Promise((r) => setTimeout(r, 50));
}`.replace(/\n\s*/g, ' ');
}

// Runs cycles 1..n; calls `at(cycle)` before the first (cycle 0) and after each cycle in `marks`.
// `drive`: { pressHotkey(), shown(from), evaluate(script) -> value, pressEscape(), hidden(from), mark() }.
export async function runCycles(model, drive, n, marks, at) {
  const started = Date.now();
  if (marks.includes(0)) await at(0, 0);
  for (let cycle = 1; cycle <= n; ++cycle) {
    await model.script(script(cycle));
    let from = drive.mark();
    await drive.pressHotkey();
    await drive.shown(from);
    const done = await drive.evaluate(doneScript(cycle, 25_000));
    if (done.timeout) throw new Error(`cycle ${cycle}: no evaluation drawn: ${JSON.stringify(done)}`);
    if (cycle === 1 && !done.read.includes(String(k_thread_size))) {
      throw new Error(`cycle 1: the whole thread was not read: ${JSON.stringify(done)}`);
    }
    from = drive.mark();
    await drive.pressEscape();
    await drive.hidden(from);
    if (marks.includes(cycle)) await at(cycle, Date.now() - started);
  }
}

// "0,10,100,500" cut at `n`, with `n` itself.
export function marksUpTo(n, list = [0, 10, 100, 500]) {
  return [...new Set([...list.filter((m) => m <= n), n])].sort((a, b) => a - b);
}
