// End-to-end: quitting the web host while a run waits on the model server ends the process at
// once, with status 0, its files whole and no word of a task left running.
// Usage: node tests/e2e/quit.test.mjs build/morvik (fake-llm is taken from the same folder).
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  control,
  evaluationArgs,
  gotoWindow,
  launchBrowser,
  startFakeLlm,
  startMorvik,
  until,
  within,
} from './harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
// The old quit waited three times 5 s for the stuck run; one second is the goal, this bound
// only tells the two apart on a loaded machine.
const k_exit_bound_ms = 3_000;

const k_servers = {
  // Accepts and reads the request, then says nothing (a model loading for a long time).
  silent: { headerDelayMs: 25_000, stream: { pieces: ['late'], style: 'plain' } },
  // Streams one word every 3 s.
  slow: { stream: { pieces: ['One ', 'word ', 'at ', 'a ', 'time.'], style: 'plain', delayMs: 3_000 } },
};
const k_quits = {
  tray: (app) => control(app, 'POST', 'tray', { id: 'quit' }).catch(() => {}),
  SIGTERM: (app) => process.kill(app.pid, 'SIGTERM'),
  SIGINT: (app) => process.kill(app.pid, 'SIGINT'),
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Starts a streamed evaluation from the main page and leaves it running.
async function startRun(app, endpoint) {
  const page = await browser.context.newPage();
  await gotoWindow(page, app, 'main');
  const params = new URL(page.url()).searchParams;
  await page.evaluate(
    ({ label, token, args }) => {
      const ws = new WebSocket(`ws://${location.host}/ipc?window=${label}&token=${token}`);
      window.__quitTestSocket = ws;
      ws.onopen = () => ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'begin_generation', args: {} }));
      ws.onmessage = (ev) => {
        const frame = JSON.parse(ev.data);
        if (frame.kind !== 'answer' || frame.id !== 1) return;
        ws.send(
          JSON.stringify({ kind: 'invoke', id: 2, cmd: 'ai_action', args: { ...args, generation: frame.value } }),
        );
      };
    },
    { label: params.get('window'), token: app.token, args: evaluationArgs(endpoint, 3) },
  );
  return page;
}

function filesAreWhole(dir) {
  for (const name of readdirSync(dir)) {
    if (name.endsWith('.json')) assert.doesNotThrow(() => JSON.parse(readFileSync(join(dir, name), 'utf8')), name);
  }
}

for (const [serverName, reply] of Object.entries(k_servers)) {
  for (const [quitName, quit] of Object.entries(k_quits)) {
    test(`${quitName} with a run waiting on a ${serverName} server ends at once`, async () => {
      const fake = await startFakeLlm(binary, {
        routes: [
          { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
          { method: 'POST', path: '/v1/chat/completions', replies: [reply] },
        ],
      });
      const settings = { 'config.json': { version: 2, onboarded: true, endpoint: fake.url, model: 'llama' } };
      const app = await startMorvik(binary, [], { settings });
      try {
        const page = await startRun(app, fake.url);
        await until(10_000, 'the evaluation reached the server', async () =>
          (await fake.log()).requests.some((r) => r.target === '/v1/chat/completions'),
        );
        const asked = Date.now();
        quit(app);
        const ended = await within(k_exit_bound_ms, `${quitName} to end the process`, app.exited);
        const took = Date.now() - asked;
        console.log(`# ${quitName}, ${serverName} server: exited in ${took} ms`);
        assert.deepEqual(ended, { code: 0, signal: null });
        assert.doesNotMatch(app.stderr(), /still running/);
        filesAreWhole(app.settingsDir);
        await page.close();
      } finally {
        await app.stop();
        await fake.stop();
      }
    });
  }
}
