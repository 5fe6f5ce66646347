// Keys pressed at the popup as it appears, with real key events under a window manager and a
// user's window in front: the first key after every show reaches the page, whether the show came
// from the hotkey or the tray, with the key pressed at once or a little later; a letter typed as
// the first key lands in the field that has the focus; and a hotkey pressed as soon as the
// popup's page connects at start reads the app in front. Once drafts are shown, Tab walks the
// drafts and moves on to Insert; the settings window opens with the focus on its first control,
// a hotkey capture takes no bare key and no Shift with a letter, takes Super as ⌘, Escape
// cancels it, Tab leaves it, the time field shows a focus ring, and closing the window without
// Done (by Escape or by the window manager) brings back the saved hotkey. Run through
// tests/gtk/keys.sh.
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

const k_draft = 'OPTION:concise|Sure.\nOPTION:detailed|Yes, by Friday.\nOPTION:clarifying|Which file?';
// What has the focus in the page of `label`: its id, else its text.
const focusIn = (host, label) =>
  host.evaluate(
    label,
    'const el = document.activeElement; return el === document.body ? "body" : el.id || el.textContent.trim();',
  );
const untilFocus = (host, label, want) =>
  askUntil(
    () => focusIn(host, label),
    (f) => f === want,
  );

// Real Tab presses once the drafts are there: they switch the drafts while the focus is on them
// and move on to Insert from the last one; Shift+Tab comes back to the drafts.
async function tabAfterDrafts(fake) {
  await withHost({ version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' }, async (host) => {
    await host.ready();
    await fake.script({
      routes: [
        { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
        {
          method: 'POST',
          path: '/v1/chat/completions',
          replies: [k_evaluation, k_draft, 'ON-POINT — answers it'].map((t) => ({
            stream: { pieces: [t], style: 'plain' },
          })),
        },
      ],
    });
    await show(host, 'hotkey');
    // The evaluation ends with the focus on Draft; Return drafts; the drafts take the focus.
    await untilFocus(host, 'main', '✎  Draft a reply');
    await pressed('Return');
    await untilFocus(host, 'main', 'draft-tab-0');
    const selected = () =>
      host.evaluate('main', 'return document.querySelector(\'[role="tab"][aria-selected="true"]\').id;');
    for (const want of ['draft-tab-1', 'draft-tab-2']) {
      await pressed('Tab');
      await untilFocus(host, 'main', want);
      assert.equal(await selected(), want);
    }
    await pressed('Tab');
    await untilFocus(host, 'main', '↩ Insert');
    assert.equal(await selected(), 'draft-tab-2');
    await pressed('shift+Tab');
    await untilFocus(host, 'main', 'draft-tab-2');
  });
}

// Real keys at a hotkey capture in the settings window.
async function captureKeys() {
  const config = { version: 2, onboarded: true, language: 'en', reminder: { enabled: true, time: '17:30' } };
  await withHost(config, async (host) => {
    await host.ready();
    const label = 'return document.querySelector(".hotkey-button").textContent;';
    // Opens the settings as the tray does (the record is read again, so the button shows the
    // stored hotkey); the window shows with the focus on its first control, from where real Tab
    // presses reach the popup's hotkey button.
    const openSettings = async () => {
      // Drawn once its first load answered; the focus is put elsewhere so that the show's own
      // move of it is seen.
      await askUntil(
        () =>
          host.evaluate(
            'settings',
            'const b = document.querySelector(".settings-actions button:last-child"); b?.focus(); return document.activeElement === b;',
          ),
        (done) => done,
      );
      const from = host.reports.mark();
      const shown = (await windowsOf(host)).settings.visible;
      assert.equal(await host.ask('tray settings', /^tray settings /), 'tray settings ok');
      if (!shown) await host.reports.wait('shown settings', from);
      const xid = String((await windowsOf(host)).settings.xid);
      await askUntil(
        () => run('xdotool', ['getwindowfocus']),
        (focused) => focused === xid,
      );
      await askUntil(
        () => host.evaluate('settings', 'return document.activeElement.matches(".ai-connection select");'),
        (first) => first,
      );
      const onHotkey = 'return document.activeElement === document.querySelector(".hotkey-button");';
      for (let i = 0; i < 10 && !(await host.evaluate('settings', onHotkey)); ++i) await pressed('Tab');
      await askUntil(
        () => host.evaluate('settings', onHotkey),
        (done) => done,
      );
    };
    const untilMainFocused = async () => {
      const xid = String((await windowsOf(host)).main.xid);
      await askUntil(
        () => run('xdotool', ['getwindowfocus']),
        (focused) => focused === xid,
      );
    };
    // Ctrl+K captured by real keys, and bound at once: pressing it shows the popup, which
    // Escape hides; the settings window then takes the focus back.
    const capture = async () => {
      await pressed('Return');
      await askUntil(
        () => host.evaluate('settings', label),
        (t) => t === 'Press keys…',
      );
      await pressed('ctrl+k');
      await askUntil(
        () => host.evaluate('settings', label),
        (t) => t === '⌃K',
      );
      assert.equal(
        await askUntil(
          () => host.evaluate('settings', 'return document.querySelector(".settings-err")?.textContent ?? null;'),
          () => true,
        ),
        null,
        'the capture was refused',
      );
      const from = host.reports.mark();
      await pressed('ctrl+k');
      await host.reports.wait(/^hotkey .*KeyK$/, from);
      await host.reports.wait('shown main', from);
      await untilMainFocused();
      assert.ok(await escapeHides(host), 'Esc at the popup was lost');
      await openSettings();
    };
    // The saved hotkey is bound again and the captured one no more: a press of the captured one
    // made first reports nothing before the saved one's report.
    const restored = async () => {
      const from = host.reports.mark();
      await pressed('ctrl+k');
      await host.pressHotkey();
      assert.equal(host.reports.count(/^hotkey .*KeyK$/, from), 0, 'the captured hotkey is still bound');
      await host.reports.wait('shown main', from);
      await untilMainFocused();
      assert.ok(await escapeHides(host), 'Esc at the popup was lost');
    };

    await openSettings();
    await pressed('Return');
    await askUntil(
      () => host.evaluate('settings', label),
      (t) => t === 'Press keys…',
    );
    await pressed('q');
    await askUntil(
      () => host.evaluate('settings', 'return document.querySelector(".hotkey-hint").textContent;'),
      (t) => t === 'A hotkey needs a modifier: hold ⌃, ⌥ or ⌘ with the key.',
    );
    assert.equal(await host.evaluate('settings', label), 'Press keys…');
    await pressed('Escape');
    await askUntil(
      () => host.evaluate('settings', label),
      (t) => t === '⌃⌥Space',
    );
    assert.equal((await windowsOf(host)).settings.visible, true, 'the Escape of a capture closed the window');
    await pressed('Return');
    await pressed('Tab');
    await untilFocus(host, 'settings', '⌥⌘R');
    assert.equal(await host.evaluate('settings', label), '⌃⌥Space');
    await pressed('shift+Tab');
    await untilFocus(host, 'settings', '⌃⌥Space');

    // Closed by Escape without Done, then by the window manager.
    await capture();
    let from = host.reports.mark();
    await pressed('Escape');
    await host.reports.wait('hidden settings', from);
    await restored();
    await openSettings();
    await capture();
    from = host.reports.mark();
    assert.equal(await host.ask('close settings', /^close settings /), 'close settings ok');
    await host.reports.wait('hidden settings', from);
    await restored();

    // Super is ⌘, and Shift with a letter, which the key grabs never fire, is refused at once.
    await openSettings();
    await pressed('Return');
    await pressed('ctrl+shift+k');
    await askUntil(
      () => host.evaluate('settings', 'return document.querySelector(".hotkey-hint").textContent;'),
      (t) => t === "Shift with a letter can't be a hotkey on this desktop: use ⌃, ⌥ or ⌘ without ⇧.",
    );
    assert.equal(await host.evaluate('settings', label), 'Press keys…');
    await pressed('super+k');
    await askUntil(
      () => host.evaluate('settings', label),
      (t) => t === '⌘K',
    );
    assert.equal(await host.evaluate('settings', 'return document.querySelector(".hotkey-hint").textContent;'), '');
    from = host.reports.mark();
    await pressed('super+k');
    await host.reports.wait('hotkey super+KeyK', from);
    await host.reports.wait('shown main', from);
    await untilMainFocused();
    assert.ok(await escapeHides(host), 'Esc at the popup was lost');
    await openSettings();
    from = host.reports.mark();
    await pressed('Escape');
    await host.reports.wait('hidden settings', from);
    await restored();

    // The time field, reached by Tab, shows where the focus is (its hour and minute take the
    // focus, so the field itself never matches :focus-visible here).
    await openSettings();
    const onTime = 'return document.activeElement === document.querySelector("input[type=time]");';
    for (let i = 0; i < 20 && !(await host.evaluate('settings', onTime)); ++i) await pressed('Tab');
    assert.deepEqual(
      await host.evaluate(
        'settings',
        'const s = getComputedStyle(document.activeElement); return [document.activeElement.type, s.outlineStyle, s.outlineWidth];',
      ),
      ['time', 'solid', '2px'],
    );
    from = host.reports.mark();
    await pressed('Escape');
    await host.reports.wait('hidden settings', from);

    // Escape closes the reminders window too.
    from = host.reports.mark();
    assert.equal(await host.ask('tray reminders', /^tray reminders /), 'tray reminders ok');
    await host.reports.wait('shown reminder', from);
    const xid = String((await windowsOf(host)).reminder.xid);
    await askUntil(
      () => run('xdotool', ['getwindowfocus']),
      (focused) => focused === xid,
    );
    from = host.reports.mark();
    await pressed('Escape');
    await host.reports.wait('hidden reminder', from);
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
    await tabAfterDrafts(fake);
    await captureKeys();
    console.log(`keys: ${k_shows} shows, every first key reached the page; Tab after drafts and the capture held`);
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
