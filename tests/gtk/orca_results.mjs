// Walks of what each step shows, judged by what Orca speaks of it: the settings' results, the
// hotkey capture's refusals, the logs window. Each takes the kit of tests/gtk/orca.mjs (the ears,
// `key`, `tabTo`, `heardOnOpening`, `startDesktopHost`, the binary) and the language's texts.
import { createServer } from 'node:net';

const windowsOf = async (host) => JSON.parse((await host.ask('windows', /^windows /)).slice('windows '.length));

// A loopback port nothing listens on.
export async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Presses `keys` and waits for Orca to say `pattern`.
async function pressHeard(kit, keys, pattern, what) {
  const from = kit.ears.mark();
  await kit.key(keys);
  return kit.ears.heard(pattern, from, what);
}

// Returns the next utterances up to `pattern`, as one line (for a failure's message).
async function saidUpTo(ears, pattern, from, what) {
  const found = await ears.heard(pattern, from, what);
  return ears
    .utterances()
    .slice(from, found.index + 1)
    .map((u) => u.text)
    .join(' | ');
}

// The settings' results: the Endpoint field with its URL, Test Connection's result, the name read
// from WhatsApp, the capture's refusals, a refused Done, Escape in the Reset question.
export async function settingsResults(kit, t) {
  const { ears, key, tabTo, heardOnOpening } = kit;
  const endpoint = `http://127.0.0.1:${await closedPort()}`;
  const host = kit.startDesktopHost({ version: 2, onboarded: true, endpoint, model: 'llama', language: t.language });
  try {
    await host.ready();
    let from = ears.mark();
    await host.ask('tray settings', /^tray settings /);
    const control = /push button|combo box|entry|check box|toggle|switch/;
    await heardOnOpening(ears, control, from, 'the focus as the settings open', ['Tab', 'shift+Tab']);
    await ears.settle(from);
    // The Endpoint field with the URL it holds.
    from = ears.mark();
    await tabTo(ears, /Endpoint/, 'Tab');
    await ears.heard(new RegExp(endpoint.replace(/[.:/]/g, '\\$&')), from, "the Endpoint field's URL");
    // Test Connection: its result, where the focus stays.
    await tabTo(ears, t.test, 'Tab');
    await pressHeard(kit, 'Return', t.disconnected, "the connection test's result");
    // The name read from WhatsApp: what came of it.
    await tabTo(ears, t.readName, 'Tab');
    await pressHeard(kit, 'Return', t.nameResult, 'what reading the name from WhatsApp found');
    // The capture: a bare letter, Shift with a letter and the reminders' own hotkey are each
    // refused and said; the reminders hotkey opens no window meanwhile.
    await tabTo(ears, t.hotkeyButton, 'shift+Tab');
    await pressHeard(kit, 'Return', t.pressKeys, 'the capture asking for keys');
    await ears.settle(from, 700);
    for (const [keys, what] of [
      ['j', 'a bare letter refused'],
      ['shift+j', 'Shift with a letter refused'],
    ]) {
      await pressHeard(kit, keys, t.rule, what);
      await ears.settle(from, 700);
    }
    from = ears.mark();
    await key('super+alt+r');
    // The capture ends with it, on the hotkey that stays.
    const refused = await ears.heard(t.inUse, from, 'the reminders hotkey refused as in use');
    if (!t.hotkeyButton.test(ears.utterances()[refused.index - 1]?.text ?? ''))
      throw new Error(`the refusal was not said on the hotkey's button${ears.tail(from)}`);
    const shown = await windowsOf(host);
    if (shown.reminder.visible) throw new Error('the reminders hotkey opened its window during a capture');
    const glyphs = await host.evaluate(
      'settings',
      'return document.querySelector(".hotkey-hint [aria-hidden]")?.textContent;',
    );
    if (!/^⌥⌘R /.test(glyphs ?? '')) throw new Error(`the refusal does not show the glyphs: ${glyphs}`);
    // Done with an endpoint refused: the refusal is said where the user is.
    await tabTo(ears, /Endpoint/, 'shift+Tab');
    await key('ctrl+a');
    await kit.type('http://lcalhost:1234');
    await tabTo(ears, t.doneButton, 'shift+Tab');
    await pressHeard(kit, 'Return', /endpoint must be localhost: http:\/\/lcalhost:1234/, 'the refusal of Done');
    // Escape in the Reset question: the focus back on Reset, said.
    await tabTo(ears, t.reset, 'shift+Tab');
    await pressHeard(kit, 'Return', t.resetQuestion, 'the Reset question');
    await ears.settle(from, 700);
    from = ears.mark();
    await key('Escape');
    const back = await saidUpTo(ears, t.reset, from, 'Reset after Escape');
    if (!(await windowsOf(host)).settings.visible)
      throw new Error(`Escape in the question closed the settings: ${back}`);
  } finally {
    await host.stop();
  }
}

// The logs window: what Copy did, the list emptied by Clear, Escape closing it.
export async function logs(kit, t) {
  const { ears, key, tabTo } = kit;
  const host = kit.startDesktopHost({ version: 2, onboarded: true, language: t.language });
  try {
    await host.ready();
    let from = ears.mark();
    await host.ask('show logs', /^show logs/);
    await ears.heard(/Morvik/, from, 'the logs window opening');
    // An empty list is said as the window opens; one with lines, once Clear emptied it.
    const empty = await host.evaluate('logs', 'return document.querySelector(".logs-empty") !== null;');
    if (empty) await ears.heard(/No log lines\./, from, 'the empty list as the window opens');
    await ears.settle(from, 700);
    await tabTo(ears, /^Copy push button/, 'Tab');
    await pressHeard(kit, 'Return', /Copied \d+ lines?\.|Not copied: /, 'what Copy did');
    if (!empty) {
      await tabTo(ears, /^Clear push button/, 'Tab');
      await pressHeard(kit, 'Return', /No log lines\./, 'the list emptied');
    }
    from = ears.mark();
    await key('Escape');
    await host.until(
      'the logs window closed by Escape',
      () => windowsOf(host),
      (w) => w.logs.visible === false,
    );
  } finally {
    await host.stop();
  }
}

// The reminders with 30 items: the first row said on opening; what Remind tomorrow did said once,
// on its row alone; Dismiss on the last row of a group said; an empty tab said, on the tab and
// on its list.
export async function remindersResults(kit, t) {
  const { ears, key, tabTo, heardOnOpening, pendingItem } = kit;
  const items = Array.from({ length: 30 }, (_, i) =>
    pendingItem(i + 1, `Task ${i + 1}`, i % 2 === 0 ? 'slack:#finance' : 'zalo:Team'),
  );
  const host = kit.startDesktopHost(
    { version: 2, onboarded: true, language: t.language, reminder: { enabled: true, time: '23:59' } },
    { files: { 'action_items.json': JSON.stringify(items) } },
  );
  try {
    await host.ready();
    let from = ears.mark();
    await host.ask('tray reminders', /^tray reminders /);
    await heardOnOpening(ears, t.row('Task 1'), from, 'the first of 30 rows as the reminders open', [
      'Tab',
      'shift+Tab',
    ]);
    // Remind tomorrow: said on the row, and on no other control after.
    await tabTo(ears, t.defer('Task 1'), 'Tab');
    await pressHeard(kit, 'Return', t.saidDeferred('Task 1'), 'what Remind tomorrow did');
    await ears.settle(from, 700);
    from = ears.mark();
    for (let i = 0; i < 3; ++i) {
      const before = ears.mark();
      await key('Tab');
      await ears.heard(/./, before, 'the next control').catch(() => undefined);
    }
    const after = (await ears.settle(from, 700)).map((u) => u.text).join(' | ');
    if (t.saidDeferred('Task 1').test(after))
      throw new Error(`Remind tomorrow was said again on other controls: ${after}`);
    // Dismiss on the last row of the first group of rows (the deferred item has left today's
    // list).
    from = ears.mark();
    await host.evaluate('reminder', 'document.querySelectorAll(".r-dismiss")[23].focus(); return true;');
    await ears.heard(t.dismiss('Task 25'), from, 'Dismiss on the last row of a group');
    await ears.settle(from, 700);
    await pressHeard(kit, 'Return', t.saidDismissed('Task 25'), 'what Dismiss did');
    // The WhatsApp tab has nothing: said on the tab, and on its list, the next stop.
    // Back at the tabs (the rows between are many stops each).
    from = ears.mark();
    await host.evaluate('reminder', 'document.querySelector(".reminder-tab.active").focus(); return true;');
    await ears.heard(/tab/, from, 'the active tab');
    await ears.settle(from, 700);
    await pressHeard(kit, 'End', t.empty, "the empty tab's note on the tab");
    await ears.settle(from, 700);
    await pressHeard(kit, 'Tab', t.empty, 'the empty list, by Tab');
  } finally {
    await host.stop();
  }
}

export const k_results_en = {
  test: /^Test Connection push button/,
  disconnected: /Disconnected/,
  readName: /^Read from WhatsApp push button/,
  nameResult: /Couldn't find your name\./,
  inUse: /Alt Super R is already in use: pick another hotkey\./,
  doneButton: /^Done push button/,
  reset: /^Reset to defaults push button/,
  resetQuestion: /Reset every setting to its default\?/,
  defer: (text) => new RegExp(`^Remind tomorrow: ${text} `),
  dismiss: (text) => new RegExp(`^Dismiss: ${text} `),
  saidDeferred: (text) => new RegExp(`Reminding you tomorrow: ${text}\\b`),
  saidDismissed: (text) => new RegExp(`Dismissed: ${text}\\b`),
  empty: /No action items right now\./,
};

export const k_results_vi = {
  test: /^Kiểm tra kết nối push button/,
  disconnected: /Chưa kết nối/,
  readName: /^Đọc từ WhatsApp push button/,
  nameResult: /Không tìm thấy tên của bạn\./,
  inUse: /Alt Super R đã được dùng: hãy chọn phím tắt khác\./,
  doneButton: /^Xong push button/,
  reset: /^Khôi phục mặc định push button/,
  resetQuestion: /Khôi phục mọi cài đặt về mặc định\?/,
  defer: (text) => new RegExp(`^Nhắc lại ngày mai: ${text} `),
  dismiss: (text) => new RegExp(`^Bỏ qua: ${text} `),
  saidDeferred: (text) => new RegExp(`Sẽ nhắc lại ngày mai: ${text}\\b`),
  saidDismissed: (text) => new RegExp(`Đã bỏ qua: ${text}\\b`),
  empty: /Hiện chưa có việc cần làm\./,
};
