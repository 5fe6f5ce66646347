// Keys pressed at the popup as it appears, with real key events under a window manager and a
// user's window in front: the first key after every show reaches the page, whether the show came
// from the hotkey or the tray, with the key pressed at once or a little later; a letter typed as
// the first key lands in the field that has the focus; and a hotkey pressed as soon as the
// popup's page connects at start reads the app in front. Run through tests/gtk/keys.sh.
// Usage: node tests/gtk/keys.mjs build/morvik [shows=100]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';

import { startFakeLlm } from '../e2e/harness.mjs';
import { askUntil, run, startDesktopHost, startWindowManager } from './host.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const k_shows = Number(process.argv[3] ?? 100);
// After the popup has the X focus: at once, and when a user would press.
const k_after_ms = [0, 100, 250, 400, 600];
// A hide answers within a few frames; a lost key never does.
const k_hide_ms = 2_000;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const k_evaluation = 'Status: waiting on you\nAsk: ship Friday?\nContext: the release\nIssues: none';

// Keys reaching the page, in the capture phase, before any of its handlers.
const k_record_keys =
  'if (!window.__keys) { window.__keys = []; window.addEventListener("keydown", (e) => window.__keys.push(e.key), true); }' +
  ' window.__keys.length = 0; return true;';

async function withHost(config, body) {
  const host = startDesktopHost(binary, config);
  try {
    return await body(host);
  } finally {
    await host.stop();
  }
}

const windowsOf = async (host) => JSON.parse((await host.ask('windows', /^windows /)).slice('windows '.length));

// Shows the popup by `how` and resolves once the X focus is on it.
async function show(host, how) {
  const from = host.reports.mark();
  if (how === 'hotkey') await host.pressHotkey();
  else assert.equal(await host.ask('tray suggest', /^tray suggest /), 'tray suggest ok');
  await host.reports.wait('shown main', from);
  const xid = String((await windowsOf(host)).main.xid);
  await askUntil(
    () => run('xdotool', ['getwindowfocus']),
    (focused) => focused === xid,
  );
}

const pressed = (key) => run('xdotool', ['key', '--clearmodifiers', key]);

// True when Escape hid the popup; a lost one is pressed again so that the run goes on.
async function escapeHides(host) {
  const from = host.reports.mark();
  await pressed('Escape');
  const hidden = host.reports.wait('hidden main', from);
  if (await Promise.race([hidden.then(() => true), delay(k_hide_ms).then(() => false)])) return true;
  await pressed('Escape');
  await hidden;
  return false;
}

async function firstKeys(fake) {
  await withHost({ version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' }, async (host) => {
    await host.ready();
    // The first show: a summary, then the rewrite field open and focused. The tray's show keeps
    // it, and the first key typed after that show is its first letter.
    await show(host, 'hotkey');
    await host.evaluate(
      'main',
      'const end = Date.now() + 20000; const chip = (n) => document.querySelectorAll(".action-chips .chip-btn")[n];' +
        ' for (let n = 0; n < 2;) { const b = chip(n);' +
        ' if (b && !b.disabled) { b.click(); ++n; continue; } if (Date.now() > end) throw new Error("no evaluation: " + document.querySelector(".popup").innerText.replace(/\\n/g, " | ")); await new Promise((r) => setTimeout(r, 20)); }' +
        ' for (;;) { const f = document.querySelector(".instruction-field"); if (f) { f.focus(); return true; } if (Date.now() > end) throw new Error("no field"); await new Promise((r) => setTimeout(r, 20)); }',
    );
    for (let i = 0; i < 5; ++i) {
      assert.ok(await escapeHides(host), 'Esc after the rewrite field opened was lost');
      await show(host, 'tray');
      await host.evaluate(
        'main',
        'const f = document.querySelector(".instruction-field"); if (!f) throw new Error("no field: " + document.querySelector(".popup").innerText.replace(/\\n/g, " | ")); f.value = ""; f.dispatchEvent(new Event("input", { bubbles: true })); return true;',
      );
      await pressed('x');
      const typed = await host.evaluate(
        'main',
        `const f = document.querySelector(".instruction-field"); const end = Date.now() + ${k_hide_ms};` +
          ' while (f.value === "" && Date.now() < end) await new Promise((r) => setTimeout(r, 10));' +
          ' return [f.value, document.activeElement === f];',
      );
      assert.deepEqual(typed, ['x', true], `the letter typed after show ${i} by the tray`);
    }
    assert.ok(await escapeHides(host), 'Esc in the rewrite field was lost');

    const lost = [];
    for (let i = 0; i < k_shows; ++i) {
      const how = i % 2 === 0 ? 'hotkey' : 'tray';
      const after = k_after_ms[Math.floor(i / 2) % k_after_ms.length];
      await show(host, how);
      await host.evaluate('main', k_record_keys);
      if (after) await delay(after);
      if (!(await escapeHides(host))) {
        lost.push(
          `show ${i} by ${how}, Esc ${after} ms after the focus; the page saw ${JSON.stringify(await host.evaluate('main', 'return window.__keys;'))}`,
        );
      }
    }
    assert.deepEqual(lost, [], `first keys lost in ${lost.length} of ${k_shows} shows`);
  });
}

// The hotkey pressed the moment the popup's page says it is there, before it listens.
async function hotkeyAtStart() {
  for (let i = 0; i < 3; ++i) {
    await withHost({ version: 2, onboarded: true, language: 'en' }, async (host) => {
      await host.reports.wait('connected main');
      await host.pressHotkey();
      // The picker is also what the popup holds before it took in the show: only the app in
      // front ends the wait (a picker that stays fails it, with its text).
      await askUntil(
        () => host.evaluate('main', 'return document.querySelector(".popup")?.innerText ?? "";'),
        (t) => t.includes('design-review'),
      );
    });
  }
}

async function main() {
  assert.ok(process.env.DISPLAY, 'run this under a virtual X display (tests/gtk/keys.sh)');
  const wm = await startWindowManager();
  // The user's window, in front before every show.
  const front = spawn('xmessage', ['-geometry', '600x300+80+80', 'a user window'], { stdio: 'ignore' });
  const fake = await startFakeLlm(binary, {
    routes: [
      { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
      {
        method: 'POST',
        path: '/v1/chat/completions',
        replies: [{ stream: { pieces: [k_evaluation], style: 'plain' } }],
      },
    ],
  });
  try {
    await hotkeyAtStart();
    await firstKeys(fake);
    console.log(`keys: ${k_shows} shows, every first key reached the page`);
  } finally {
    await fake.stop();
    front.kill();
    await wm.stop();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
