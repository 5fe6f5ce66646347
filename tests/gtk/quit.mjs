// Quitting the desktop host while the popup's evaluation waits on the model server: the tray's
// Quit, SIGTERM and SIGINT end it at once, with status 0, its files whole, no word of a task
// left running and none of its processes left. Run through tests/gtk/quit.sh.
// Usage: node tests/gtk/quit.mjs build/morvik
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

import { evaluationArgs, startFakeLlm, until, within } from '../e2e/harness.mjs';
import { failure, processTree, startDesktopHost, startWindowManager } from './host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
// The goal is one second; the bound only tells it from the old quit's 12–16 s on a loaded
// machine.
const k_exit_bound_ms = 3_000;

const k_silent = { headerDelayMs: 25_000, stream: { pieces: ['late'], style: 'plain' } };
const k_slow = { stream: { pieces: ['One ', 'word ', 'at ', 'a ', 'time.'], style: 'plain', delayMs: 3_000 } };
const k_cases = [
  ['tray', k_silent, 'silent'],
  ['SIGTERM', k_silent, 'silent'],
  ['SIGINT', k_silent, 'silent'],
  ['tray', k_slow, 'slow'],
];

// A script for the main page: a new generation, then an evaluation under it, posted through the
// page's message handler with ids its own bridge never uses; it returns once the evaluation is
// on its way.
function startEvaluation(endpoint) {
  const args = evaluationArgs(endpoint, 4_000_000_001);
  const post = (frame) => `window.webkit.messageHandlers.morvik.postMessage(JSON.stringify(${frame}))`;
  return (
    'const generation = await new Promise((resolve) => {' +
    ' const ipc = window.__morvikIpc; const deliver = ipc.deliver;' +
    ' ipc.deliver = (frames) => { const n = deliver(frames);' +
    '  for (const f of frames) { const m = JSON.parse(f);' +
    '   if (m.kind === "answer" && m.id === 4000000000) { ipc.deliver = deliver; resolve(m.value); } }' +
    '  return n; };' +
    ` ${post('{ kind: "invoke", id: 4000000000, cmd: "begin_generation", args: {} }')}; });` +
    ` ${post(`{ kind: "invoke", id: 4000000001, cmd: "ai_action", args: { ...${JSON.stringify(args)}, generation } }`)};` +
    ' return generation;'
  );
}

async function quitWithARunInFlight(quit, reply, serverName) {
  const fake = await startFakeLlm(binary, {
    routes: [
      { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
      { method: 'POST', path: '/v1/chat/completions', replies: [reply] },
    ],
  });
  const host = startDesktopHost(binary, { version: 2, onboarded: true, endpoint: fake.url, model: 'llama' });
  try {
    await host.ready();
    await host.waitForEval('main', 'return window.__morvikIpc !== undefined;', "the page's bridge");
    await host.evaluate('main', startEvaluation(fake.url));
    await host.until('the evaluation at the server', async () =>
      (await fake.log()).requests.some((r) => r.target === '/v1/chat/completions'),
    );
    const tree = processTree(host.proc.pid).map((p) => p.pid);
    const asked = Date.now();
    if (quit === 'tray') host.send('tray quit');
    else host.proc.kill(quit);
    const ended = await within(k_exit_bound_ms, `${quit} to end the desktop host`, host.exited);
    console.log(`# ${quit}, ${serverName} server: the desktop host exited in ${Date.now() - asked} ms`);
    assert.deepEqual(ended, { code: 0, signal: null }, quit);
    assert.doesNotMatch(host.errors(), /still running/);
    for (const name of readdirSync(host.configDir).filter((n) => n.endsWith('.json'))) {
      assert.doesNotThrow(() => JSON.parse(readFileSync(path.join(host.configDir, name), 'utf8')), name);
    }
    // The page and network processes go with it.
    await until(5_000, 'every process of the host ended', async () => {
      const alive = new Set(tree.flatMap((pid) => processTree(pid).map((p) => p.pid)));
      return alive.size === 0;
    });
  } finally {
    await host.stop();
    await fake.stop();
  }
}

const wm = await startWindowManager();
try {
  for (const [quit, reply, serverName] of k_cases) await quitWithARunInFlight(quit, reply, serverName);
  console.log('quit: all checks passed');
} catch (e) {
  console.error(failure(e));
  process.exitCode = 1;
} finally {
  await wm.stop();
}
if (process.exitCode) process.exit(process.exitCode);
