// Starts Morvik's web host and Debian's chromium for the end-to-end tests.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

// playwright-core is a dev dependency of the interface package.
const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const k_labels = ['main', 'settings', 'reminder', 'logs'];
// The popup hotkey of settings that name none (Control+Option+Space), for `POST /control/hotkey`.
export const k_popup_hotkey = Object.freeze({ mods: ['ctrl', 'alt'], code: 'Space' });
const k_start_timeout_ms = 30_000;
const k_chromium = '/usr/lib/chromium/chromium';

// Every program started here that still runs. A suite that ends on a failure it did not clean
// up after leaves none of them behind: they are killed as node exits.
const k_running = new Set();
process.on('exit', () => {
  for (const proc of k_running) proc.kill('SIGKILL');
});
function tracked(proc) {
  k_running.add(proc);
  proc.once('exit', () => k_running.delete(proc));
  return proc;
}

// Runs `binary --host web --port 0 --control` with its own settings folder and resolves once
// it has printed one launch file per window and the scripts' address and token. A restart
// prints a new set on the same output; `nextUrls()` waits for it. `files` are the launch files,
// `urls` the windows' addresses they lead to (which hold no token: a page opens by the cookie
// the launch step sets, so open pages with `gotoWindow`), `token` the pages' token read from the
// files (as the user, who may). `settings` maps file names (e.g. "config.json") to JSON values
// written into the settings folder before the start. `program` starts that command with
// `extraArgs` alone instead (e.g. scripts/run).
// `env` adds to the environment, or (undefined) takes a variable out of it.
export function startMorvik(binary, extraArgs = [], { settings = {}, program, env: extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'morvik-e2e-'));
  const settingsDir = join(home, 'config', 'dev.morvik.assistant');
  for (const [name, value] of Object.entries(settings)) {
    mkdirSync(settingsDir, { recursive: true });
    writeFileSync(join(settingsDir, name), JSON.stringify(value));
  }
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), ...extraEnv };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  const args = program ? extraArgs : ['--host', 'web', '--port', '0', '--control', ...extraArgs];
  const proc = tracked(
    spawn(program ?? binary, args, {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
  );
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  let stdout = '';
  let current = { files: new Map() };
  const waiters = [];
  const printed = []; // sets nobody waited for yet
  createInterface({ input: proc.stdout }).on('line', (line) => {
    stdout += `${line}\n`;
    const win = /^window (\S+) (\/.+)$/.exec(line);
    const script = /^script (http:\/\/127\.0\.0\.1:\d+) (\/.+)$/.exec(line);
    const token = /^token ([0-9a-f]{32})$/.exec(line);
    if (win) current.files.set(win[1], win[2]);
    if (script) Object.assign(current, { origin: script[1], scriptTokenFile: script[2] });
    if (token) current.scriptToken = token[1];
    if (current.files.size === k_labels.length && current.origin && current.scriptToken) {
      const set = current;
      current = { files: new Map() };
      const waiter = waiters.shift();
      if (waiter) waiter.resolve(set);
      else printed.push(set);
    }
  });
  proc.on('exit', (code, signal) => {
    for (const w of waiters.splice(0)) w.reject(new Error(`morvik exited (code ${code}, signal ${signal})`));
  });
  const nextUrls = () =>
    new Promise((resolve, reject) => {
      if (printed.length > 0) return resolve(printed.shift());
      const timer = setTimeout(() => reject(new Error('morvik printed no window URLs in time')), k_start_timeout_ms);
      const done = (f) => (v) => {
        clearTimeout(timer);
        f(v);
      };
      waiters.push({ resolve: done(resolve), reject: done(reject) });
    });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const app = {
    pid: proc.pid,
    settingsDir, // where config.json and action_items.json live
    home, // the run's HOME; its settings folder is config/dev.morvik.assistant
    env, // the environment it runs in, for a second process on the same settings folder
    stdout: () => stdout,
    exited, // resolves with { code, signal } once the process ended
    stderr: () => stderr,
    stop: () => stopProcess(proc, home),
    nextUrls: async () => {
      const set = await nextUrls();
      const urls = new Map([...set.files].map(([label]) => [label, `${set.origin}/?window=${label}`]));
      const { token } = launchForm(set.files.get(k_labels[0]));
      // `token` is the pages' (what a browser holds); `scriptToken` opens the control routes.
      Object.assign(app, { ...set, urls, token });
      return urls;
    },
  };
  return app.nextUrls().then(
    () => app,
    async (e) => {
      await app.stop();
      throw new Error(`${e.message}\n--- stderr ---\n${stderr}`);
    },
  );
}

// What a launch file posts: where, for which window, with which token.
export function launchForm(file) {
  const text = readFileSync(file, 'utf8');
  const action = /<form method="post" action="(http:\/\/127\.0\.0\.1:\d+\/launch)">/.exec(text);
  const label = /<input type="hidden" name="window" value="([^"]+)">/.exec(text);
  const token = /<input type="hidden" name="token" value="([0-9a-f]{32})">/.exec(text);
  assert.ok(action && label && token, `${file} leads nowhere:\n${text}`);
  return { action: action[1], label: label[1], token: token[1] };
}

// Opens the window `label` in `page` as a user does, through its launch file (which swaps the
// token for the cookie), and resolves with the response of the window's page once it is there.
export async function gotoWindow(page, app, label) {
  const address = app.urls.get(label);
  const landed = page.waitForResponse((r) => r.url() === address && r.request().isNavigationRequest(), {
    timeout: k_start_timeout_ms,
  });
  await page.goto(pathToFileURL(app.files.get(label)).href, { waitUntil: 'commit' });
  const res = await landed;
  await page.waitForURL(address, { timeout: k_start_timeout_ms });
  return res;
}

function stopProcess(proc, home) {
  return new Promise((resolve) => {
    const done = () => {
      rmSync(home, { recursive: true, force: true });
      resolve();
    };
    if (proc.exitCode !== null || proc.signalCode !== null) return done();
    const force = setTimeout(() => proc.kill('SIGKILL'), 5_000);
    proc.once('exit', () => {
      clearTimeout(force);
      done();
    });
    proc.kill('SIGTERM');
  });
}

const k_chromium_args = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'morvik-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: k_chromium,
    headless: true,
    args: k_chromium_args,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Starts chromium as a terminal's link or xdg-open does, with `target` (a file or an address)
// as its argument, and attaches to it. The test reaches it over a DevTools port of its own; a
// user's browser has none. `profile` is on the command line of each of its processes.
export async function browserStartedOn(target) {
  const profile = mkdtempSync(join(tmpdir(), 'morvik-chromium-'));
  const proc = tracked(
    spawn(
      k_chromium,
      ['--headless', ...k_chromium_args, `--user-data-dir=${profile}`, '--remote-debugging-port=0', target],
      { stdio: ['ignore', 'ignore', 'ignore'] },
    ),
  );
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const stop = async (keepProfile = false) => {
    const force = setTimeout(() => proc.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(force);
    if (!keepProfile) rmSync(profile, { recursive: true, force: true });
  };
  try {
    const port = await until(k_start_timeout_ms, 'chromium opens its DevTools port', () => {
      try {
        return readFileSync(join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0];
      } catch {
        return null;
      }
    });
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    return {
      context: browser.contexts()[0],
      profile,
      pid: proc.pid,
      // Asked to quit, it ends with every process of its own before its profile goes (or, with
      // `keepProfile`, stays for the caller to read and remove).
      close: async ({ keepProfile = false } = {}) => {
        const session = await browser.newBrowserCDPSession();
        await session.send('Browser.close').catch(() => {});
        await stop(keepProfile);
      },
    };
  } catch (e) {
    proc.kill('SIGKILL');
    await stop();
    throw e;
  }
}

// Opens a second IPC connection from inside `page` (same origin as the page) and runs the
// invokes in order, returning every frame received until the last answer.
export function invokeFromPage(page, label, token, invokes) {
  return page.evaluate(
    ({ label, token, invokes }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?window=${label}&token=${token}`);
        const frames = [];
        const lastId = invokes[invokes.length - 1].id;
        ws.onerror = () => reject(new Error('WebSocket error'));
        ws.onclose = (ev) => reject(new Error(`WebSocket closed (${ev.code}) before the last answer`));
        ws.onopen = () => {
          for (const inv of invokes) ws.send(JSON.stringify({ kind: 'invoke', ...inv }));
        };
        ws.onmessage = (ev) => {
          const frame = JSON.parse(ev.data);
          frames.push(frame);
          if (frame.kind === 'answer' && frame.id === lastId) {
            ws.onclose = null;
            ws.close();
            resolve(frames);
          }
        };
      }),
    { label, token, invokes },
  );
}

export async function control(app, method, path, body) {
  const res = await fetch(`${app.origin}/control/${path}?token=${app.scriptToken}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// Starts build/fake-llm (beside `binary`) with `script` and resolves with its base URL once it
// listens.
export function startFakeLlm(binary, script) {
  const dir = mkdtempSync(join(tmpdir(), 'morvik-fake-llm-'));
  const file = join(dir, 'script.json');
  writeFileSync(file, JSON.stringify(script));
  const proc = tracked(
    spawn(join(dirname(binary), 'fake-llm'), ['--script', file], { stdio: ['ignore', 'pipe', 'pipe'] }),
  );
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const stop = () =>
    new Promise((resolve) => {
      const done = () => {
        rmSync(dir, { recursive: true, force: true });
        resolve();
      };
      if (proc.exitCode !== null || proc.signalCode !== null) return done();
      proc.once('exit', done);
      process.kill(proc.pid, 'SIGTERM');
    });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      process.kill(proc.pid, 'SIGKILL');
      reject(new Error(`fake-llm did not start\n${stderr}`));
    }, 10_000);
    proc.on('exit', (code) => reject(new Error(`fake-llm exited (${code})\n${stderr}`)));
    createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = /^listening (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      const url = m[1];
      resolve({
        url,
        stop,
        script: (next) => fetch(`${url}/_fake/script`, { method: 'POST', body: JSON.stringify(next) }),
        log: async () => (await fetch(`${url}/_fake/log`)).json(),
      });
    });
  });
}

// Slack in front, its window framed, the last message calling on everyone; `changes` are laid
// over the scene's top-level keys.
// An evaluation of the demo desktop's Slack thread in the shape the popup draws (rows, chips,
// issues); `tag` ends its status line, to tell one answer from another.
export function demoEvaluation(tag = '') {
  return [
    `Status: Linh is waiting for the final English copy before the 2 pm review${tag}`,
    'Core question: Can Minh post the final English onboarding copy in this thread?',
    'Key context: Mockups v3 are in Figma; the review starts at 2 pm.',
    'PARTICIPANT:open|Linh Nguyen|waiting for the final English copy',
    'PARTICIPANT:engaged|Sara Okafor|started the thread and set the agenda',
    'PARTICIPANT:info|Jonas Weber|joins remotely',
    'ISSUE:reply|the final copy has not been posted yet',
    'HEALTH:attention|one request is still open',
    'LANG: en',
  ].join('\n');
}

export function mentioningSlackScene(changes = {}) {
  const s = JSON.parse(readFileSync(new URL('../fixtures/scenes/slack_focus.json', import.meta.url), 'utf8'));
  s.frontmost = 100;
  const win = s.apps[0].windows[0];
  win.frame = { x: 0, y: 0, w: 800, h: 600 };
  const last = win.children[0].children.at(-1).children[0].children[2].children[0];
  assert.equal(last.id, 'last-text');
  last.value = '@here can someone review it after lunch?';
  return { ...s, ...changes };
}

// The settings of an onboarded user with reminders on, asking the model "qwen" at `endpoint`.
export function remindersOnSettings(endpoint) {
  return {
    'config.json': {
      version: 2,
      onboarded: true,
      endpoint,
      model: 'qwen',
      reminder: { enabled: true, time: '17:30' },
    },
  };
}

// The arguments of an "evaluate" ai_action on a short conversation, asking "llama" at
// `endpoint`, its pieces on channel `channel`; `generation` may be filled in later.
export function evaluationArgs(endpoint, channel, generation = undefined) {
  return {
    generation,
    endpoint,
    model: 'llama',
    action: 'evaluate',
    messages: [
      { author: 'Minh', time: 'Today 9:00 AM', text: 'Can we ship Friday?' },
      { author: 'Lan', time: 'Today 9:05 AM', text: 'Checking', is_self: true },
    ],
    scope: 'thread',
    input: null,
    draft: null,
    analysis: null,
    language: 'auto',
    currentUser: 'Lan',
    onChunk: { __channel__: channel },
  };
}

// `promise`, or a rejection naming `what` after `ms`: a wait that never ends fails with a reason.
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The first truthy answer of `probe`, asked again every 20 ms for at most `ms`.
export async function until(ms, what, probe) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A pending action item as action_items.json holds it: detected an hour ago, unless `over` says
// otherwise.
export const pendingItem = (id, description, source, over = {}) => ({
  id,
  description,
  source,
  assigner: '',
  deadline: '',
  detectedAt: Math.floor(Date.now() / 1000) - 3600,
  status: 'pending',
  deferredCount: 0,
  ...over,
});

// A fake model server's script: the model list, and `replies` to the chat completions in turn.
export const chatScript = (...replies) => ({
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
    { method: 'POST', path: '/v1/chat/completions', replies },
  ],
});

// Starts module text `source` as the account `uid` (its group too), from / with a bare PATH;
// what it prints, one JSON value a line. Playing another account needs root.
export function startAsAccount(uid, source, args = []) {
  const proc = tracked(
    spawn(process.execPath, ['--input-type=module', '-e', source, ...args.map(String)], {
      uid,
      gid: uid,
      cwd: '/',
      env: { PATH: '/usr/bin:/bin' },
      stdio: ['ignore', 'pipe', 'inherit'],
    }),
  );
  const said = [];
  let rest = '';
  proc.stdout.on('data', (d) => {
    const lines = (rest + d).split('\n');
    rest = lines.pop();
    said.push(...lines.map((l) => JSON.parse(l)));
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  return {
    said,
    exited,
    stop: async () => {
      proc.kill('SIGTERM');
      await exited;
    },
  };
}
