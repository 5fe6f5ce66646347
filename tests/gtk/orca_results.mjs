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
    from = ears.mark();
    await key('Return');
    await ears.heard(t.disconnected, from, "the connection test's result");
    // The name read from WhatsApp: what came of it.
    await tabTo(ears, t.readName, 'Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(t.nameResult, from, 'what reading the name from WhatsApp found');
    // The capture: a bare letter, Shift with a letter and the reminders' own hotkey are each
    // refused and said; the reminders hotkey opens no window meanwhile.
    await tabTo(ears, t.hotkeyButton, 'shift+Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(t.pressKeys, from, 'the capture asking for keys');
    await ears.settle(from, 700);
    for (const [keys, what] of [
      ['j', 'a bare letter refused'],
      ['shift+j', 'Shift with a letter refused'],
    ]) {
      from = ears.mark();
      await key(keys);
      await ears.heard(t.rule, from, what);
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
    await tabTo(ears, t.done, 'shift+Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(/endpoint must be localhost: http:\/\/lcalhost:1234/, from, 'the refusal of Done');
    // Escape in the Reset question: the focus back on Reset, said.
    await tabTo(ears, t.reset, 'shift+Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(t.resetQuestion, from, 'the Reset question');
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
    await host.ask('tray logs', /^tray logs /);
    await ears.heard(/Morvik/, from, 'the logs window opening');
    await ears.settle(from, 700);
    await tabTo(ears, /^Copy push button/, 'Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(/Copied \d+ lines?\.|Not copied: /, from, 'what Copy did');
    await tabTo(ears, /^Clear push button/, 'Tab');
    from = ears.mark();
    await key('Return');
    await ears.heard(/No log lines\./, from, 'the list emptied');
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

export const k_results_en = {
  test: /^Test Connection push button/,
  disconnected: /Disconnected/,
  readName: /^Read from WhatsApp push button/,
  nameResult: /WhatsApp|Accessibility|name/,
  inUse: /Alt Super R is already in use: pick another hotkey\./,
  done: /^Done push button/,
  reset: /^Reset to defaults push button/,
  resetQuestion: /Reset every setting to its default\?/,
};

export const k_results_vi = {
  test: /^Kiểm tra kết nối push button/,
  disconnected: /Chưa kết nối/,
  readName: /^Đọc từ WhatsApp push button/,
  nameResult: /WhatsApp|Trợ năng|tên/,
  inUse: /Alt Super R đã được dùng: hãy chọn phím tắt khác\./,
  done: /^Xong push button/,
  reset: /^Khôi phục mặc định push button/,
  resetQuestion: /Khôi phục mọi cài đặt về mặc định\?/,
};
