import { refocusOnShow, wrapTabAtEnds } from '../src/foundation/focus';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../src/bridge';
import { commandIsSuper, hotkeyLabel, hotkeySpoken, keyHintLabel, keyHintSpoken } from '../src/foundation/hotkey';
import { interfaceLanguage, k_languages, languageOptions, replyLanguageName } from '../src/foundation/languages';
import { PlatformQuery } from '../src/foundation/platform';
import {
  defaultConfig,
  isConfig,
  k_backend_endpoints,
  k_invalid_config,
  loadConfig,
  saveConfig,
} from '../src/foundation/settings';
import { applyTheme } from '../src/foundation/theme';
import { fakeBridge, flush } from './fake-socket';

afterEach(() => installBridge(null));

const good = defaultConfig();
const without = (key: string) => {
  const c: Record<string, unknown> = { ...defaultConfig() };
  delete c[key];
  return c;
};
const withValue = (key: string, value: unknown) => ({ ...defaultConfig(), [key]: value });

describe('settings record check', () => {
  it.each<[string, unknown, boolean]>([
    ['the defaults', good, true],
    ['an extra key', { ...good, extra: 1 }, true],
    ['version 7', withValue('version', 7), true],
    ['an invalid reminder time', withValue('reminder', { enabled: true, time: '25:99' }), true],
    ['every source', withValue('lastSource', 'sim'), true],
    ['a self name', withValue('whatsappSelfName', 'Ann'), true],
    ['any language text', withValue('language', 'xx-YY'), true],
    ['null', null, false],
    ['an array', [], false],
    ['no lastSource', without('lastSource'), false],
    ['an unknown lastSource', withValue('lastSource', 'teams'), false],
    ['version as a string', withValue('version', '2'), false],
    ['an unknown backend', withValue('backend', 'openai'), false],
    ['an unknown theme', withValue('theme', 'blue'), false],
    ['a non-string model', withValue('model', 3), false],
    ['a null hotkey', withValue('hotkey', null), false],
    ['hotkey mods with a number', withValue('hotkey', { mods: ['ctrl', 1], code: 'KeyA' }), false],
    ['a bad reminder hotkey', withValue('reminderHotkey', { mods: [] }), false],
    ['a string launchAtLogin', withValue('launchAtLogin', 'yes'), false],
    ['a null reminder', withValue('reminder', null), false],
    ['a numeric reminder time', withValue('reminder', { enabled: false, time: 1730 }), false],
    ['a numeric self name', withValue('whatsappSelfName', 5), false],
    ['no simulatorMode', without('simulatorMode'), false],
    ['a null onboarded', withValue('onboarded', null), false],
  ])('%s → %s', (_name, value, ok) => {
    expect(isConfig(value)).toBe(ok);
  });

  it('has the native defaults and endpoints', () => {
    expect(good.endpoint).toBe('http://localhost:1234');
    expect(k_backend_endpoints.map((b) => [b.backend, b.endpoint])).toEqual([
      ['ollama', 'http://localhost:11434'],
      ['lmStudio', 'http://localhost:1234'],
      ['nineRouter', 'http://localhost:20128'],
    ]);
    expect(Object.keys(good)).toHaveLength(14);
  });
});

describe('settings client', () => {
  it('loads a record that passes, refuses one that fails, passes native failures on', async () => {
    const { bridge, socket } = fakeBridge();
    installBridge(bridge);
    const a = loadConfig();
    const b = loadConfig();
    const c = loadConfig();
    expect(socket.sent.map((f) => [f.cmd, f.args])).toEqual([
      ['load_config', {}],
      ['load_config', {}],
      ['load_config', {}],
    ]);
    socket.answer(1, { ...good, theme: 'dark' });
    socket.answer(2, without('lastSource'));
    socket.push({ kind: 'answer', id: 3, ok: false, error: 'no config dir: x' });
    await expect(a).resolves.toMatchObject({ theme: 'dark' });
    await expect(b).rejects.toBe(k_invalid_config);
    await expect(c).rejects.toMatchObject({ message: 'no config dir: x' });
  });

  it('broadcasts config-changed after a successful save only', async () => {
    const { bridge, socket } = fakeBridge();
    installBridge(bridge);
    const record = { ...good, endpoint: 'http://example.test' };
    const failed = saveConfig(record);
    expect(socket.last()).toEqual({ kind: 'invoke', id: 1, cmd: 'save_config', args: { config: record } });
    socket.push({ kind: 'answer', id: 1, ok: false, error: 'endpoint must be localhost: http://example.test' });
    await expect(failed).rejects.toMatchObject({ message: 'endpoint must be localhost: http://example.test' });
    expect(socket.sent).toHaveLength(1);

    const saved = saveConfig(good);
    socket.answer(2, null);
    await flush();
    expect(socket.last()).toMatchObject({ cmd: 'fw:event.emit', args: { event: 'config-changed', payload: null } });
    socket.answer(3, null);
    await expect(saved).resolves.toBeUndefined();
  });
});

describe('platform query', () => {
  it('asks once, keeps the answer, and counts a failure as false', async () => {
    const calls: string[] = [];
    let answer: Promise<unknown> = Promise.resolve(true);
    const q = new PlatformQuery((cmd) => (calls.push(cmd), answer));
    expect(q.known()).toBe(false);
    expect(await q.isWindows()).toBe(true);
    expect(await q.isWindows()).toBe(true);
    expect(q.known()).toBe(true);
    expect(calls).toEqual(['is_windows']);

    answer = Promise.reject('boom');
    const failing = new PlatformQuery(() => answer);
    expect(failing.answered()).toBe(false);
    expect(await failing.isWindows()).toBe(false);
    expect(failing.answered()).toBe(true);
  });
});

describe('theme setter', () => {
  it('removes the attribute for system and writes any other value', () => {
    const root = document.createElement('html');
    applyTheme('dark', root);
    expect(root.getAttribute('data-theme')).toBe('dark');
    applyTheme('light', root);
    expect(root.getAttribute('data-theme')).toBe('light');
    applyTheme('system', root);
    expect(root.hasAttribute('data-theme')).toBe(false);
  });

  it('leaves the page alone when the theme is the one it has', () => {
    const root = document.createElement('html');
    const seen = new MutationObserver(() => undefined);
    seen.observe(root, { attributes: true });
    const writes = (theme: string) => {
      applyTheme(theme, root);
      return seen.takeRecords().length;
    };
    const themes = ['dark', 'dark', 'light', 'light', 'system', 'system'];
    expect(themes.map(writes)).toEqual([1, 0, 1, 0, 1, 0]);
  });
});

describe('languages', () => {
  it('keeps the languages in their order, each once, and names the reply language', () => {
    const known = ['en', 'de', 'fr', 'it', 'pt', 'hi', 'es', 'th', 'vi'];
    const codes = k_languages.map((l) => l.code);
    expect(codes.filter((c) => known.includes(c))).toEqual(known);
    expect(new Set(codes).size).toBe(codes.length);
    expect(languageOptions()[2]).toEqual({ value: 'fr', label: k_languages[2].nativeName });
    expect(replyLanguageName('vi')).toBe('Vietnamese');
    expect(replyLanguageName('auto')).toBeUndefined();
    expect(replyLanguageName('VI')).toBeUndefined();
    expect(interfaceLanguage('fr-CA')).toBe('en');
    expect(interfaceLanguage('th')).toBe('th');
  });
});

describe('hotkey label', () => {
  it.each<[string[], string, string]>([
    [['ctrl'], 'KeyA', '⌃A'],
    [['super', 'alt'], 'KeyR', '⌥⌘R'],
    [['shift', 'ctrl'], 'Digit1', '⌃⇧1'],
    [[], 'Enter', '↵'],
    [['alt'], 'Return', '⌥↵'],
    [['hyper', 'ctrl'], 'KeyX', 'hyper⌃X'],
    [['ctrl', 'meta', 'hyper'], 'KeyX', 'metahyper⌃X'],
    [['super', 'shift', 'alt', 'ctrl'], 'F5', '⌃⌥⇧⌘F5'],
    [[], 'Space', 'Space'],
    [['ctrl'], 'ArrowUp', '⌃ArrowUp'],
  ])('%j + %s → %s', (mods, code, label) => {
    const hotkey = { mods: [...mods], code };
    expect(hotkeyLabel(hotkey)).toBe(label);
    expect(hotkey.mods).toEqual(mods);
  });

  it('labels a key hint with the command modifier: ⌘ on a Mac, Ctrl elsewhere', () => {
    expect(keyHintLabel('Enter', true)).toBe('⌘↵');
    expect(keyHintLabel('KeyK', true)).toBe('⌘K');
    expect(keyHintLabel('Enter', false)).toBe('Ctrl+Enter');
    expect(keyHintSpoken('Enter', false)).toBe('Control Enter');
    expect(keyHintSpoken('Enter', true)).toBe('Super Enter');
    expect(commandIsSuper('MacIntel')).toBe(true);
    expect(commandIsSuper('Linux x86_64')).toBe(false);
  });

  it.each<[string[], string, string]>([
    [['ctrl', 'alt'], 'Space', 'Control Alt Space'],
    [['super', 'shift'], 'KeyR', 'Shift Super R'],
    [['alt'], 'Return', 'Alt Enter'],
    [['hyper', 'ctrl'], 'Digit1', 'hyper Control 1'],
  ])('%j + %s is spoken as %s', (mods, code, words) => {
    expect(hotkeySpoken({ mods, code })).toBe(words);
  });
});

describe('Tab at the ends of the page', () => {
  it('goes round from the last control to the first and back, and leaves a taken key alone', () => {
    document.body.innerHTML = '<button id="a">a</button><button id="b">b</button><button id="c" disabled>c</button>';
    // jsdom lays nothing out: every control counts as shown.
    for (const el of document.querySelectorAll('button')) el.getClientRects = () => [{}] as unknown as DOMRectList;
    const stop = wrapTabAtEnds(document);
    const tab = (shiftKey = false) =>
      document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }),
      );
    try {
      document.getElementById('b')!.focus();
      expect(tab()).toBe(false);
      expect(document.activeElement?.id).toBe('a');
      expect(tab(true)).toBe(false);
      expect(document.activeElement?.id).toBe('b');
      document.getElementById('a')!.focus();
      expect(tab()).toBe(true);
      const taken = (e: Event) => e.preventDefault();
      document.addEventListener('keydown', taken);
      document.getElementById('b')!.focus();
      tab();
      expect(document.activeElement?.id).toBe('b');
      document.removeEventListener('keydown', taken);
    } finally {
      stop();
      document.body.innerHTML = '';
    }
  });

  it('counts a region made a stop of its own as the last stop', () => {
    document.body.innerHTML = '<button id="a">a</button><div id="r" tabindex="0"></div><div tabindex="-1"></div>';
    for (const el of document.querySelectorAll('button, div')) el.getClientRects = () => [{}] as unknown as DOMRectList;
    const stop = wrapTabAtEnds(document);
    try {
      document.getElementById('a')!.focus();
      // Not the last stop: the key is left to the page, which moves on to the region.
      const left = document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }),
      );
      expect(left).toBe(true);
      document.getElementById('r')!.focus();
      document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }),
      );
      expect(document.activeElement?.id).toBe('a');
    } finally {
      stop();
      document.body.innerHTML = '';
    }
  });
});

describe('the focus taken again as the window comes up', () => {
  // It lets the focus go and takes it back a task later; a key pressed in between is the
  // control's, so its text is never lost to the page. A control that looks a task after its
  // blur whether the focus left finds it back.
  it.each([
    ['no key', false],
    ['a key pressed in between', true],
  ])('%s', (_name, key) => {
    vi.useFakeTimers();
    document.body.innerHTML = '<input id="f">';
    const field = document.getElementById('f') as HTMLInputElement;
    const stop = refocusOnShow(document);
    const back: boolean[] = [];
    field.addEventListener('blur', () => setTimeout(() => back.push(document.activeElement === field), 0));
    try {
      field.focus();
      window.dispatchEvent(new Event('morvik-window-active'));
      expect(document.activeElement).toBe(document.body);
      if (key) {
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'x', bubbles: true }));
        expect(document.activeElement).toBe(field);
      }
      vi.runAllTimers();
      expect([document.activeElement, back]).toEqual([field, [true]]);
    } finally {
      stop();
      vi.useRealTimers();
      document.body.innerHTML = '';
    }
  });
});
