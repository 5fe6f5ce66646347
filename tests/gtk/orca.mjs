// What a blind user hears of Morvik with the screen reader users have: Orca, attached to the
// accessibility bus, speaking into a file (tests/gtk/orca_ears.mjs), while keys walk the first-run
// wizard, the popup's evaluation and drafts, and the settings. Orca is first proved attached on a plain GTK
// dialog. Run through tests/gtk/orca.sh.
// Usage: node tests/gtk/orca.mjs build/morvik
import { spawn } from 'node:child_process';
import path from 'node:path';

import { demoEvaluation, startFakeLlm } from '../e2e/harness.mjs';
import { run, startDesktopHost, startWindowManager } from './host.mjs';
import { startOrca } from './orca_ears.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const key = (...keys) => run('xdotool', ['key', '--clearmodifiers', ...keys]);
// Each run lasts a moment, as a model's do.
const reply = (text, delayMs = 50) => ({ stream: { pieces: text.split(/(?<=\s)/), style: 'plain', delayMs } });
const k_draft = 'OPTION:concise|Posting it now.\nOPTION:detailed|Here is the copy.\nOPTION:clarifying|Which steps?';

// The wizard, in `language`, by keys: each step's heading as it opens, its buttons by their true
// names, and the permission step, granted in the simulated desktop, saying why it moves on.
async function wizard(ears, t) {
  const host = startDesktopHost(binary, { version: 2, onboarded: false, language: t.language });
  try {
    await host.reports.wait(/^connected main$/);
    // The focus opens on Next, described by the step's heading.
    let from = ears.mark();
    // Orca now and then drops the first focus when a hidden window's page places its own at
    // the same moment ("a more recent event of the same type"): then the focus is moved off Next
    // and back.
    const first = await ears.heard(t.next, from, 'the Next button', 10_000).catch(async () => {
      await key('shift+Tab');
      await key('Tab');
      return ears.heard(t.next, from, 'the Next button');
    });
    await ears.heard(/Morvik/, first.index, "the welcome step's heading");
    from = ears.mark();
    await key('Return');
    await ears.heard(t.install, from, "the install step's heading");
    // The connect step's untested warning is passed by its own button, then the permission step
    // (granted here) moves on by itself and says why.
    from = ears.mark();
    await host.evaluate(
      'main',
      'document.querySelector(".onboard-actions button:last-child").click(); await new Promise((r) => setTimeout(r, 300));' +
        ' document.querySelector(".onboard-actions button:last-child").click(); await new Promise((r) => setTimeout(r, 300));' +
        ' document.querySelector(".warning-actions button").click(); return true;',
    );
    const moved = await ears.heard(t.reminder, from, 'the reminder step, reached by itself');
    // Said with the heading, first (the speech may part them at the full stop).
    const said = ears
      .utterances()
      .slice(from, moved.index + 1)
      .map((u) => u.text)
      .join(' ');
    if (!t.granted.test(said)) throw new Error(`the step moved on without saying why: ${said}`);
    // The last step's button is Finish, by its true name.
    await ears.heard(t.finish, from, 'the Finish button');
  } finally {
    await host.stop();
  }
}

// The popup: the run's start and end, the evaluation's key results, the draft's tabs with their
// state and position, each option with its verdict, the hint beside Insert in words.
async function popup(ears, fake, t) {
  const host = startDesktopHost(binary, {
    version: 2,
    onboarded: true,
    endpoint: fake.url,
    model: 'llama',
    language: t.language,
  });
  try {
    await host.ready();
    let from = ears.mark();
    await host.pressHotkey();
    await ears.heard(t.evaluating, from, "the evaluation's start");
    const ready = await ears.heard(t.evaluated, from, "the evaluation's end");
    // The key results come with it: the core question and the health.
    if (!/Can Minh post the final English onboarding copy/.test(ready.text))
      throw new Error(`the evaluation's results were not said: ${ready.text}`);
    // The focus is on Draft a reply; Enter drafts.
    from = ears.mark();
    await key('Return');
    await ears.heard(t.generating, from, "the draft's start");
    // The tab, then its description: the option's text and its verdict.
    const tab = await ears.heard(t.firstTab, from, 'the first draft tab, selected');
    await ears.heard(/Posting it now/, tab.index, "the first option's text");
    from = ears.mark();
    await key('Right');
    const second = await ears.heard(t.secondTab, from, 'the second draft tab');
    await ears.heard(/Here is the copy/, second.index, "the second option's text");
    // The hint beside Insert in words.
    const hint = await host.evaluate('main', 'return document.querySelector(".key-hint .sr-only")?.textContent;');
    if (hint !== 'Control Enter') throw new Error(`the Insert hint is spoken as ${hint}`);
  } finally {
    await host.stop();
  }
}

// The settings by Tab, from their first control round to it again: each control's name is said,
// once, the hotkey in words.
async function settings(ears, t) {
  const host = startDesktopHost(binary, { version: 2, onboarded: true, language: t.language });
  try {
    await host.ready();
    let from = ears.mark();
    await host.ask('tray settings', /^tray settings /);
    // As in the wizard, Orca now and then drops the first focus of a window coming up: then
    // the focus is moved on and back.
    const control = /push button|combo box|entry|check box|toggle|switch/;
    await ears.heard(control, from, 'the focus as the settings open', 10_000).catch(async () => {
      await key('Tab');
      await key('shift+Tab');
      return ears.heard(control, from, 'the focus as the settings open');
    });
    await ears.settle(from);
    const said = [];
    for (let presses = 0; presses < 24; ++presses) {
      const before = ears.mark();
      await key('Tab');
      await ears.heard(/./, before, 'the next control').catch(() => undefined);
      said.push((await ears.settle(before, 700)).map((u) => u.text).join(' | '));
    }
    for (const name of t.settingsNames) {
      const stop = said.find((line) => name.test(line));
      if (!stop) throw new Error(`the settings' control ${name} was not said:\n${said.join('\n')}`);
      const count = stop.split(name).length - 1;
      if (count !== 1) throw new Error(`the settings' control ${name} was said ${count} times: ${stop}`);
    }
  } finally {
    await host.stop();
  }
}

const k_english = {
  language: 'en',
  next: /^Next/,
  install: /Install & run/,
  reminder: /End-of-day reminders/,
  granted: /Permission granted\.\s+End-of-day reminders/,
  finish: /^Finish push button/,
  evaluating: /Evaluating(…|\.\.\.)/,
  evaluated: /Evaluation ready/,
  generating: /Generating(…|\.\.\.)/,
  firstTab: /Concise, selected, 1 of 3/,
  secondTab: /Detailed, selected, 2 of 3/,
  settingsNames: [/Endpoint/g, /Model/g, /Hotkey Control Alt Space/g, /Reminder hotkey/g, /Language/g, /Theme/g],
};
const k_vietnamese = {
  language: 'vi',
  next: /^Tiếp/,
  install: /Cài đặt & chạy/,
  reminder: /Nhắc việc cuối ngày/,
  granted: /Đã cấp quyền\.\s+Nhắc việc cuối ngày/,
  finish: /^Hoàn tất push button/,
  evaluating: /Đang đánh giá(…|\.\.\.)/,
  evaluated: /Đã có đánh giá/,
  generating: /Đang tạo(…|\.\.\.)/,
  firstTab: /, đã chọn, 1 trên 3/,
  secondTab: /, đã chọn, 2 trên 3/,
  settingsNames: [/Endpoint/g, /Model/g, /Phím tắt Control Alt Space/g, /Ngôn ngữ/g, /Giao diện/g],
};

const wm = await startWindowManager();
const ears = await startOrca();
let fake;
try {
  // Orca is attached: a plain GTK dialog is spoken.
  const from = ears.mark();
  const dialog = spawn('zenity', ['--question', '--text=Is the reader attached?'], { stdio: 'ignore' });
  await ears.heard(/Is the reader attached\?/, from, "the dialog's question");
  // Its question has the focus at first or its buttons do; Tab goes round them all.
  for (
    let tries = 0;
    !ears
      .utterances()
      .slice(from)
      .some((u) => /push button/.test(u.text));
    ++tries
  ) {
    await key('Tab');
    await ears.heard(/./, ears.mark(), 'the next control of the dialog').catch((e) => {
      if (tries >= 3) throw e;
    });
    if (tries >= 3) await ears.heard(/push button/, from, "the dialog's buttons");
  }
  dialog.kill('SIGTERM');

  for (const t of [k_english, k_vietnamese]) {
    await settings(ears, t);
    await wizard(ears, t);
    fake = await startFakeLlm(binary, {
      routes: [
        { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
        {
          method: 'POST',
          path: '/v1/chat/completions',
          // The draft long enough for its start to be said before its end.
          replies: [reply(demoEvaluation()), reply(k_draft, 300), reply('ON-POINT — answers it')],
        },
      ],
    });
    await popup(ears, fake, t);
    await fake.stop();
    fake = undefined;
    console.log(`orca: the settings, the wizard and the popup were spoken in ${t.language}`);
  }
} finally {
  await fake?.stop();
  await ears.stop();
  await wm.stop();
}
