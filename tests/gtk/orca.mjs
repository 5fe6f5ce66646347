// What a blind user hears of Morvik with the screen reader users have: Orca, attached to the
// accessibility bus, speaking into a file (tests/gtk/orca_ears.mjs), while keys walk the first-run
// wizard, the popup's evaluation and drafts, the settings and the reminders. Orca is first proved
// attached on a plain GTK dialog. Run through tests/gtk/orca.sh.
// Usage: node tests/gtk/orca.mjs build/morvik
// (ORCA_ONLY=settings|settingsResults|logs|reminders|remindersResults|wizard|popup|outcomes walks one, or several with commas; ORCA_LANG=en|vi in one language.)
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chatScript, demoEvaluation, pendingItem, startFakeLlm } from '../e2e/harness.mjs';
import { run, startDesktopHost, startWindowManager } from './host.mjs';
import { startOrca } from './orca_ears.mjs';
import { k_results_en, k_results_vi, logs, remindersResults, settingsResults } from './orca_results.mjs';

const k_results_walks = ['settingsResults', 'logs', 'remindersResults'];

const binary = path.resolve(process.argv[2] ?? 'build/morvik');
const key = (...keys) => run('xdotool', ['key', '--clearmodifiers', ...keys]);
// Each run lasts a moment, as a model's do.
const reply = (text, delayMs = 50) => ({ stream: { pieces: text.split(/(?<=\s)/), style: 'plain', delayMs } });
// The focus a window opens with, as Orca says it. The host's one page process says again, as a
// window comes to the front, the focus each of its other (hidden) pages last had, and Orca now
// and then speaks the newest of those and not the shown window's, or speaks the control while
// its text is not yet exposed: then the focus is moved off and back (`nudge`, the keys), up to
// three times, and the control must be said.
async function heardOnOpening(ears, pattern, from, what, nudge) {
  for (let tries = 0; ; ++tries) {
    try {
      return await ears.heard(pattern, from, what, tries === 3 ? undefined : 10_000);
    } catch (e) {
      if (tries === 3) throw e;
    }
    for (const k of nudge) await key(k);
  }
}
// Presses `keyName` until Orca says a control matching `pattern`; at most 20 presses.
async function tabTo(ears, pattern, keyName) {
  const from = ears.mark();
  for (let presses = 0; presses < 20; ++presses) {
    const before = ears.mark();
    await key(keyName);
    await ears.heard(/./, before, 'the next control').catch(() => undefined);
    if ((await ears.settle(before, 700)).some((u) => pattern.test(u.text))) return;
  }
  throw new Error(`no control ${pattern} was reached by ${keyName}${ears.tail(from)}`);
}
const k_draft = 'OPTION:concise|Posting it now.\nOPTION:detailed|Here is the copy.\nOPTION:clarifying|Which steps?';

// The wizard, in `language`, by keys: each step's heading as it opens, its buttons by their true
// names, and the permission step, granted in the simulated desktop, saying why it moves on.
async function wizard(ears, t) {
  const host = startDesktopHost(binary, { version: 2, onboarded: false, language: t.language });
  try {
    await host.reports.wait(/^connected main$/);
    // The focus opens on Next, described by the step's heading.
    let from = ears.mark();
    const first = await heardOnOpening(ears, t.next, from, 'the Next button', ['shift+Tab', 'Tab']);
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
    // A summary, stopped by keys: its start, Stop by its true name, and the stopped state.
    await tabTo(ears, t.summarize, 'shift+Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(t.generating, from, "the summary's start");
    await tabTo(ears, t.stop, 'Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(t.stopped, from, 'the stopped state');
  } finally {
    await host.stop();
  }
}

// A loopback port nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// What goes wrong and what Insert did: an evaluation whose model server is down says so, and an
// insertion into an app that keeps the popup open (Zalo) says where the reply went.
async function outcomes(ears, fake, t) {
  const down = startDesktopHost(binary, {
    version: 2,
    onboarded: true,
    endpoint: `http://127.0.0.1:${await closedPort()}`,
    model: 'llama',
    language: t.language,
  });
  try {
    await down.ready();
    const from = ears.mark();
    await down.pressHotkey();
    await ears.heard(t.notResponding, from, 'the error of a model server that is down');
  } finally {
    await down.stop();
  }
  // The demo desktop with Zalo at the front.
  const dir = mkdtempSync(path.join(tmpdir(), 'morvik-orca-scene-'));
  const scene = JSON.parse(readFileSync(path.resolve('demo/desktop.json'), 'utf8'));
  scene.frontmost = 4202;
  writeFileSync(path.join(dir, 'zalo.json'), JSON.stringify(scene));
  const host = startDesktopHost(
    binary,
    { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: t.language },
    { scene: path.join(dir, 'zalo.json') },
  );
  try {
    await host.ready();
    let from = ears.mark();
    await host.pressHotkey();
    await ears.heard(t.evaluated, from, "the evaluation's end");
    from = ears.mark();
    await key('Return');
    await ears.heard(t.firstTab, from, 'the first draft tab');
    await ears.settle(from, 700);
    from = ears.mark();
    await key('ctrl+Return');
    await ears.heard(t.inserted, from, 'the result of Insert');
  } finally {
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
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
    const control = /push button|combo box|entry|check box|toggle|switch/;
    await heardOnOpening(ears, control, from, 'the focus as the settings open', ['Tab', 'shift+Tab']);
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
    // The capture: Tab round to the hotkey's button, Enter starts it, the combination taken is
    // said.
    for (let presses = 0; ; ++presses) {
      if (presses === 30) throw new Error(`the hotkey's button was not reached:\n${ears.tail(from)}`);
      const before = ears.mark();
      await key('Tab');
      await ears.heard(/./, before, 'the next control').catch(() => undefined);
      if ((await ears.settle(before, 700)).some((u) => t.hotkeyButton.test(u.text))) break;
    }
    from = ears.mark();
    await key('Return');
    const asking = await ears.heard(t.pressKeys, from, 'the capture asking for keys');
    // What it refuses is said as it starts: Orca keeps a bare letter for itself.
    await ears.heard(t.rule, asking.index, 'the rule the capture keeps');
    from = ears.mark();
    await key('ctrl+alt+k');
    await ears.heard(t.taken, from, 'the combination the capture took');
  } finally {
    await host.stop();
  }
}

// The reminders by keys: the focus on opening on the first row, named by its item's text; the
// filter tabs with their counts; what Done said it did, and the counts it left.
async function reminders(ears, t) {
  const host = startDesktopHost(
    binary,
    { version: 2, onboarded: true, language: t.language, reminder: { enabled: true, time: '23:59' } },
    {
      files: {
        'action_items.json': JSON.stringify([
          pendingItem(1, 'Send the Q3 numbers', 'slack:#finance'),
          pendingItem(2, 'Book the venue', 'zalo:Team'),
        ]),
      },
    },
  );
  try {
    await host.ready();
    let from = ears.mark();
    await host.ask('tray reminders', /^tray reminders /);
    const row = t.row('Send the Q3 numbers');
    await heardOnOpening(ears, row, from, 'the first row as the reminders open', ['Tab', 'shift+Tab']);
    // Back to the tabs: the active one with its count, then the next by arrow.
    from = ears.mark();
    await key('shift+Tab');
    await ears.heard(t.tab(t.all), from, 'the active filter tab');
    from = ears.mark();
    await key('Right');
    await ears.heard(t.tab('Slack', 1), from, 'the next filter tab with its count');
    from = ears.mark();
    await key('Left');
    await ears.heard(t.tab(t.all), from, 'the first tab again');
    // Done on the first row says what it did, and the tab's count follows.
    from = ears.mark();
    await key('Tab');
    await ears.heard(row, from, 'the first row again');
    from = ears.mark();
    await key('Tab');
    await ears.heard(t.done('Send the Q3 numbers'), from, 'the Done button by its item');
    from = ears.mark();
    await key('Return');
    await ears.heard(t.saidDone('Send the Q3 numbers'), from, 'what Done did');
    from = ears.mark();
    await key('shift+Tab');
    await ears.heard(t.tab(t.all), from, 'the tabs again');
    from = ears.mark();
    await key('Right');
    const slack = await ears.heard(t.tab('Slack'), from, 'the tab whose count Done took');
    if (/Slack 1/.test(slack.text)) throw new Error(`the Slack tab kept its count: ${slack.text}`);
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
  summarize: /^Summarize push button/,
  stop: /^Stop generation push button/,
  stopped: /Stopped/,
  all: 'All',
  row: (text) => new RegExp(`Open conversation: ${text}`),
  tab: (name, n) => new RegExp(n === undefined ? `^${name} .*tab` : `^${name} ${n} .*tab`),
  done: (text) => new RegExp(`Done: ${text}`),
  saidDone: (text) => new RegExp(`Marked done: ${text}`),
  settingsNames: [/Endpoint/g, /Model/g, /Hotkey Control Alt Space/g, /Reminder hotkey/g, /Language/g, /Theme/g],
  hotkeyButton: /^Hotkey Control Alt Space/,
  pressKeys: /Press keys/,
  rule: /needs a modifier: hold Control, Alt or Super with the key/,
  taken: /^Hotkey Control Alt K\b/,
  notResponding: /AI backend not responding/,
  inserted: /Inserted into Zalo — review, then send/,
  ...k_results_en,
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
  summarize: /^Tóm tắt push button/,
  stop: /^Dừng tạo push button/,
  stopped: /Đã dừng/,
  all: 'Tất cả',
  row: (text) => new RegExp(`Mở cuộc trò chuyện: ${text}`),
  tab: (name, n) => new RegExp(n === undefined ? `^${name} .*tab` : `^${name} ${n} .*tab`),
  done: (text) => new RegExp(`Xong: ${text}`),
  saidDone: (text) => new RegExp(`Đã đánh dấu xong: ${text}`),
  settingsNames: [/Endpoint/g, /Model/g, /Phím tắt Control Alt Space/g, /Ngôn ngữ/g, /Giao diện/g],
  hotkeyButton: /^Phím tắt Control Alt Space/,
  pressKeys: /Nhấn phím/,
  rule: /giữ Control, Alt hoặc Super cùng với phím/,
  taken: /^Phím tắt Control Alt K /,
  notResponding: /AI backend not responding/,
  inserted: /Đã chèn vào Zalo — xem lại rồi gửi/,
  ...k_results_vi,
};

const wm = await startWindowManager();
const ears = await startOrca();
let fake;
try {
  // Orca is attached: a plain GTK dialog is spoken.
  const from = ears.mark();
  const dialog = spawn('zenity', ['--question', '--text=Is the reader attached?'], { stdio: 'ignore' });
  await ears.heard(/Is the reader attached\?/, from, "the dialog's question");
  // Its question has the focus at first or its buttons do; Tab moves the focus among them, and
  // the control it lands on is said by its name and role.
  let moved = null;
  for (let tries = 0; tries < 8 && moved === null; ++tries) {
    const before = ears.mark();
    await key('Tab');
    moved = await ears
      .heard(/ (push button|label)\.$/, before, 'the next control of the dialog', 5_000)
      .catch(() => null);
  }
  if (moved === null) throw new Error(`Tab in the dialog was not said${ears.tail(from)}`);
  dialog.kill('SIGTERM');

  for (const t of [k_english, k_vietnamese].filter(
    (l) => !process.env.ORCA_LANG || l.language === process.env.ORCA_LANG,
  )) {
    const kit = {
      ears,
      key,
      tabTo,
      heardOnOpening,
      pendingItem,
      type: (text) => run('xdotool', ['type', '--delay', '20', text]),
      startDesktopHost: (config, options) => startDesktopHost(binary, config, options),
    };
    const results = (walk) => (ears, lang) => walk(kit, lang);
    const walks = {
      settings,
      settingsResults: results(settingsResults),
      logs: results(logs),
      reminders,
      remindersResults: results(remindersResults),
      wizard,
      popup,
      outcomes,
    };
    const only = process.env.ORCA_ONLY ? process.env.ORCA_ONLY.split(',') : null;
    const unknown = only?.find((name) => !Object.hasOwn(walks, name));
    if (unknown !== undefined) throw new Error(`ORCA_ONLY names no walk: ${unknown}`);
    for (const [name, walk] of Object.entries(walks)) {
      if (only !== null && !only.includes(name)) continue;
      // The results' walks are proved in English so far.
      if (k_results_walks.includes(name) && t.language !== 'en') continue;
      if (walk === popup || walk === outcomes) {
        // The draft long enough for its start to be said before its end, the summary long enough
        // to be stopped by keys.
        fake = await startFakeLlm(
          binary,
          chatScript(
            reply(demoEvaluation()),
            reply(k_draft, 300),
            reply('ON-POINT — answers it'),
            reply(`Topic: ${'the final English copy for the onboarding steps '.repeat(12)}`, 500),
          ),
        );
        await walk(ears, fake, t);
        await fake.stop();
        fake = undefined;
      } else {
        await walk(ears, t);
      }
    }
    console.log(`orca: ${process.env.ORCA_ONLY ?? 'every walk'} spoken in ${t.language}`);
  }
} finally {
  await fake?.stop();
  await ears.stop();
  await wm.stop();
}
