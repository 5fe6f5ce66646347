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
import { failure, run, startDesktopHost, startWindowManager } from './host.mjs';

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

// Resolves once the X focus is on the window `label`.
async function untilXFocus(host, label) {
  const xid = String((await windowsOf(host))[label].xid);
  await host.until(
    `the X focus on ${label} (${xid})`,
    () => run('xdotool', ['getwindowfocus']),
    (focused) => focused === xid,
  );
}

// Shows the popup by `how` and resolves once the X focus is on it.
async function show(host, how) {
  const from = host.reports.mark();
  if (how === 'hotkey') await host.pressHotkey();
  else assert.equal(await host.ask('tray suggest', /^tray suggest /), 'tray suggest ok');
  await host.reports.wait('shown main', from);
  await untilXFocus(host, 'main');
}

const pressed = (key) => run('xdotool', ['key', '--clearmodifiers', key]);

// True when Escape hid the popup; a lost one is pressed again so that the run goes on. One the
// page's key record (k_record_keys) holds was not lost, only slow to hide it on a busy machine.
async function escapeHides(host) {
  const from = host.reports.mark();
  await pressed('Escape');
  const hidden = host.reports.wait('hidden main', from);
  if (await Promise.race([hidden.then(() => true), delay(k_hide_ms).then(() => false)])) return true;
  const seen = await host.evaluate('main', 'return window.__keys ?? null;');
  if (seen?.includes('Escape')) {
    await hidden;
    return true;
  }
  await pressed('Escape');
  await hidden;
  return false;
}

// The popup's text, for a wait that fails.
const k_popup_text = 'document.querySelector(".popup")?.innerText.replace(/\\n/g, " | ") ?? "no popup"';

async function firstKeys(fake) {
  await withHost({ version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' }, async (host) => {
    await host.ready();
    // The first show: a summary, then the rewrite field open and focused. The tray's show keeps
    // it, and the first key typed after that show is its first letter.
    await show(host, 'hotkey');
    // The evaluation's summary chip, then its rewrite chip, each clicked once it is there and enabled.
    for (const action of ['summarize', 'rewrite']) {
      await host.waitForEval(
        'main',
        `const b = document.querySelector('.chip-btn[data-action="${action}"]');` +
          ` if (!b || b.disabled) return ${k_popup_text}; b.click(); return true;`,
        `the ${action} chip of the evaluation enabled`,
        (clicked) => clicked === true,
      );
    }
    const field = (then) =>
      `const f = document.querySelector(".instruction-field"); if (!f) return ${k_popup_text}; ${then}`;
    await host.waitForEval(
      'main',
      field('f.focus(); return document.activeElement === f;'),
      'the rewrite field focused',
      (focused) => focused === true,
    );
    for (let i = 0; i < 5; ++i) {
      await host.evaluate('main', k_record_keys);
      assert.ok(await escapeHides(host), 'Esc after the rewrite field opened was lost');
      await show(host, 'tray');
      await host.waitForEval(
        'main',
        field('f.value = ""; f.dispatchEvent(new Event("input", { bubbles: true })); return true;'),
        `the rewrite field after show ${i} by the tray`,
        (emptied) => emptied === true,
      );
      await pressed('x');
      // The field lets go of the focus for a task when the window comes to the front (a screen
      // reader then says it again), which may be after the letter: read until it holds it.
      const typed = await host.waitForEval(
        'main',
        field('return [f.value, document.activeElement === f];'),
        `a letter in the rewrite field after show ${i} by the tray, the field focused`,
        (got) => Array.isArray(got) && got[0] !== '' && got[1] === true,
      );
      assert.deepEqual(typed, ['x', true], `the letter typed after show ${i} by the tray`);
    }
    await host.evaluate('main', k_record_keys);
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
// An element's text as drawn: without the words only a screen reader reads.
const k_drawn =
  'const drawn = (el) => { const c = el.cloneNode(true); c.querySelectorAll(".sr-only").forEach((n) => n.remove()); return c.textContent.trim(); };';
// What has the focus in the page of `label`: its id, else its drawn text.
const focusIn = (host, label) =>
  host.evaluate(
    label,
    `${k_drawn} const el = document.activeElement; return el === document.body ? "body" : el.id || drawn(el);`,
  );
const untilFocus = (host, label, want) =>
  host.until(
    `the focus on ${want} (${label})`,
    () => focusIn(host, label),
    (f) => f === want,
  );
// The focused element's place in the page (-1: none), to tell that a Tab moved the focus on.
const k_focus_at = 'return [...document.querySelectorAll("*")].indexOf(document.activeElement);';

// Presses Tab in `label` until `target` (a script) answers true, at most `most` times; each
// press waits until the focus moved on, so that none is pressed before the last one took.
async function tabTo(host, label, target, what, most) {
  for (let i = 0; !(await host.evaluate(label, target)); ++i) {
    assert.ok(i < most, `${what} not reached in ${most} Tabs; the focus is on ${await focusIn(host, label)}`);
    const at = await host.evaluate(label, k_focus_at);
    await pressed('Tab');
    await host.waitForEval(label, k_focus_at, `the focus moved on by Tab from element ${at}`, (n) => n !== at);
  }
}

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
    const k_selected = 'return document.querySelector(\'[role="tab"][aria-selected="true"]\')?.id ?? null;';
    for (const want of ['draft-tab-1', 'draft-tab-2']) {
      await pressed('Tab');
      await untilFocus(host, 'main', want);
      await host.waitForEval('main', k_selected, `${want} selected`, (id) => id === want);
    }
    await pressed('Tab');
    await untilFocus(host, 'main', '↩ Insert');
    assert.equal(await host.evaluate('main', k_selected), 'draft-tab-2');
    await pressed('shift+Tab');
    await untilFocus(host, 'main', 'draft-tab-2');
  });
}

// Real keys at a hotkey capture in the settings window.
async function captureKeys() {
  const config = { version: 2, onboarded: true, language: 'en', reminder: { enabled: true, time: '17:30' } };
  await withHost(config, async (host) => {
    await host.ready();
    const label = `${k_drawn} return drawn(document.querySelector(".hotkey-button"));`;
    // Opens the settings as the tray does (the record is read again, so the button shows the
    // stored hotkey); the window shows with the focus on its first control, from where real Tab
    // presses reach the popup's hotkey button.
    const openSettings = async () => {
      // Drawn once its first load answered; the focus is put elsewhere so that the show's own
      // move of it is seen.
      await host.waitForEval(
        'settings',
        'const b = document.querySelector(".settings-actions button:last-child"); b?.focus(); return document.activeElement === b;',
        'the settings drawn, the focus on Done',
      );
      const from = host.reports.mark();
      const shown = (await windowsOf(host)).settings.visible;
      assert.equal(await host.ask('tray settings', /^tray settings /), 'tray settings ok');
      if (!shown) await host.reports.wait('shown settings', from);
      await untilXFocus(host, 'settings');
      await host.waitForEval(
        'settings',
        'return document.activeElement.matches(".ai-connection select");',
        'the focus on the first control',
      );
      const onHotkey = 'return document.activeElement === document.querySelector(".hotkey-button");';
      await tabTo(host, 'settings', onHotkey, 'the hotkey button', 10);
    };
    const untilMainFocused = () => untilXFocus(host, 'main');
    const untilLabel = (want) =>
      host.waitForEval('settings', label, `the hotkey button showing ${want}`, (t) => t === want);
    // What the hint shows; its words for a screen reader are beside it.
    const k_hint =
      'const h = document.querySelector(".hotkey-hint"); return h ? (h.querySelector(\'[aria-hidden="true"]\') ?? h).textContent : null;';
    const untilHint = (want) => host.waitForEval('settings', k_hint, `the hint "${want}"`, (t) => t === want);
    // Ctrl+K captured by real keys, and bound at once: pressing it shows the popup, which
    // Escape hides; the settings window then takes the focus back.
    const capture = async () => {
      await pressed('Return');
      await untilLabel('Press keys…');
      await pressed('ctrl+k');
      await untilLabel('⌃K');
      assert.equal(
        await host.evaluate('settings', 'return document.querySelector(".settings-err")?.textContent ?? null;'),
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
    await untilLabel('Press keys…');
    await pressed('q');
    await untilHint('A hotkey needs a modifier: hold ⌃, ⌥ or ⌘ with the key.');
    assert.equal(await host.evaluate('settings', label), 'Press keys…');
    await pressed('Escape');
    await untilLabel('⌃⌥Space');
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
    await untilHint("Shift with a letter can't be a hotkey on this desktop: use ⌃, ⌥ or ⌘ without ⇧.");
    assert.equal(await host.evaluate('settings', label), 'Press keys…');
    await pressed('super+k');
    await untilLabel('⌘K');
    assert.equal(await host.evaluate('settings', k_hint), '');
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
    await tabTo(host, 'settings', onTime, 'the time field', 20);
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
    await untilXFocus(host, 'reminder');
    from = host.reports.mark();
    await pressed('Escape');
    await host.reports.wait('hidden reminder', from);
  });
}

// The hotkey pressed the moment the popup's page says it is there, before it listens.
async function hotkeyAtStart() {
  for (let i = 0; i < 3; ++i) {
    await withHost({ version: 2, onboarded: true, language: 'en' }, async (host) => {
      await host.ready(['main']);
      await host.pressHotkey();
      // The picker is also what the popup holds before it took in the show: only the app in
      // front ends the wait (a picker that stays fails it, with its text).
      await host.waitForEval(
        'main',
        'return document.querySelector(".popup")?.innerText ?? "";',
        'the app in front in the popup',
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
    console.error(failure(e));
    process.exit(1);
  },
);
