import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { CommandError, installBridge, type ErrorKind } from '../src/bridge';
import { refocusOnShow } from '../src/foundation/focus';
import { k_language_codes } from '../src/foundation/languages';
import { lookup } from '../src/texts';
import { captureStep, hostRefusal } from '../src/views/hotkey-capture';
import { SettingsView } from '../src/views/settings';
import { captureErrorKey, typedName } from '../src/views/whatsapp-name';
import { described, FakeNative, failWith, record, settle, type Handler } from './fake-views';

afterEach(() => {
  cleanup();
  installBridge(null);
  document.documentElement.removeAttribute('data-theme');
});

function native(over: Record<string, Handler> = {}, stored = record()) {
  return new FakeNative({
    load_config: () => stored,
    save_config: () => null,
    'fw:window.hide': () => null,
    rebind_hotkey: () => null,
    rebind_reminder_hotkey: () => null,
    'fw:notification.permission_state': () => 'granted',
    'fw:notification.request_permission': () => 'granted',
    ...over,
  });
}

async function mount() {
  const view = render(<SettingsView />);
  await settle();
  return view;
}

// The control that the name labels: by `for`, or a hotkey button by its own text.
const field = (label: string) => {
  const name = [...document.querySelectorAll('.field-row > :first-child, .switch-row > label')].find(
    (s) => s.textContent === label,
  );
  if (!name) throw new Error(`no field ${label}`);
  // A hotkey button says its row's name in its own text.
  const control =
    name instanceof HTMLLabelElement
      ? document.getElementById(name.htmlFor)
      : name.parentElement!.querySelector('button');
  if (!control) throw new Error(`nothing labelled ${label}`);
  return control as HTMLInputElement;
};

const saved = (n: FakeNative) => n.callsOf('save_config').map((a) => a.config as Record<string, unknown>);

// What a control shows: the keys' symbols, without the words a screen reader speaks instead.
const shownText = (el: Element | null | undefined) =>
  el?.querySelector('[aria-hidden="true"]')?.textContent ?? el?.textContent;

describe('settings view: loading', () => {
  it('says while the settings file cannot be read, in the page language, until a save mends it', async () => {
    let problem: unknown = { path: '/cfg/config.json', reason: 'Permission denied' };
    const n = native({ config_problem: () => problem }, record({ language: 'de' }));
    const { getByText } = await mount();
    expect(
      getByText(/^⚠️ Die Einstellungsdatei \/cfg\/config\.json konnte nicht gelesen werden \(Permission denied\)\./),
    ).toBeTruthy();
    problem = null;
    n.fire('config-changed');
    await settle();
    expect(document.querySelector('.config-note')).toBeNull();
  });

  it('stays empty until the first load, then shows the record and applies its theme', async () => {
    const n = native({}, record({ theme: 'dark', endpoint: 'http://localhost:9999' }));
    const { container, getByText } = render(<SettingsView />);
    expect(container.querySelector('main.settings')?.childElementCount).toBe(0);
    await settle();
    expect(getByText('Settings')).toBeTruthy();
    expect(field('Endpoint').value).toBe('http://localhost:9999');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(n.commands().filter((c) => !c.startsWith('fw:notification.'))).toEqual(['load_config', 'config_problem']);
  });

  it('shows a failed load over the defaults; "settings-shown" drops unsaved edits', async () => {
    let answer: Handler = failWith('invalid config payload from backend');
    const n = native({ load_config: (a) => answer(a) });
    const { getByText } = await mount();
    expect(getByText('invalid config payload from backend')).toBeTruthy();
    expect(field('Endpoint').value).toBe('http://localhost:1234');

    fireEvent.input(field('Endpoint'), { target: { value: 'http://localhost:1' } });
    answer = () => record({ model: 'stored' });
    n.fire('settings-shown');
    await settle();
    expect(field('Endpoint').value).toBe('http://localhost:1234');
    expect(field('Model').value).toBe('stored');
    // The error line stays until the next action clears it.
    expect(getByText('invalid config payload from backend')).toBeTruthy();
  });
});

describe('settings view: the focus at each show', () => {
  it('lands on the first control once the record is drawn, and again when the window is shown', async () => {
    const n = native();
    const { getByText } = await mount();
    expect(document.activeElement).toBe(field('Backend'));
    getByText('Done').focus();
    n.fire('settings-shown');
    await settle();
    expect(document.activeElement).toBe(field('Backend'));
  });
});

describe('settings view: every language', () => {
  it.each(k_language_codes)('%s labels every control', async (language) => {
    native({}, record({ language }));
    const { getByText } = await mount();
    expect(getByText(lookup(language, 'set.title')!, { selector: 'h1' })).toBeTruthy();
    const labels = [
      ...document.querySelectorAll('.field-row > :first-child, .switch-row > label, button, h2, .settings-hint'),
    ];
    expect(labels.length).toBeGreaterThan(15);
    expect(labels.filter((l) => (l.textContent ?? '').trim() === '')).toEqual([]);
  });
});

describe('settings view: AI connection', () => {
  it.each([
    ['the old default', 'http://localhost:1234', 'http://localhost:11434'],
    ['an edited endpoint', 'http://localhost:4000', 'http://localhost:4000'],
  ])('choosing Ollama with %s leaves the endpoint at %s', async (_name, endpoint, after) => {
    native({}, record({ endpoint }));
    await mount();
    fireEvent.change(field('Backend'), { target: { value: 'ollama' } });
    await settle();
    expect(field('Endpoint').value).toBe(after);
  });

  it('a test that misses the model picks the first listed one; an edit removes the mark', async () => {
    const n = native(
      { ai_health: () => ({ connected: true, models: ['llama', 'qwen'], error: null }) },
      record({ model: 'gone' }),
    );
    const { getByText, queryByText } = await mount();
    fireEvent.click(getByText('Test Connection'));
    await settle();
    expect(n.callsOf('ai_health')).toEqual([{ endpoint: 'http://localhost:1234' }]);
    expect(getByText('● Connected')).toBeTruthy();
    const select = field('Model') as unknown as HTMLSelectElement;
    expect(select.tagName).toBe('SELECT');
    expect([...select.options].map((o) => o.value)).toEqual(['llama', 'qwen']);
    expect(select.value).toBe('llama');

    fireEvent.input(field('Endpoint'), { target: { value: 'http://localhost:12' } });
    await settle();
    expect(queryByText('● Connected')).toBeNull();
    expect(field('Model').tagName).toBe('INPUT');
    expect(field('Model').value).toBe('llama');
    expect(saved(n)).toEqual([]);
  });

  it('connected without models keeps the text field; not connected shows Disconnected and why', async () => {
    let health: { connected: boolean; models: string[]; error?: string | null } = { connected: true, models: [] };
    native({ ai_health: () => health });
    const { getByText, container } = await mount();
    fireEvent.click(getByText('Test Connection'));
    await settle();
    expect(getByText('● Connected')).toBeTruthy();
    expect(field('Model').tagName).toBe('INPUT');
    expect(container.querySelector('.settings-status-reason')).toBeNull();
    health = { connected: false, models: [], error: 'HTTP 404 Not Found' };
    fireEvent.click(getByText('Test Connection'));
    await settle();
    expect(getByText('○ Disconnected')).toBeTruthy();
    // The server's words, isolated, in the muted reason.
    const reason = getByText('HTTP 404 Not Found');
    expect([reason.tagName, reason.getAttribute('dir'), reason.parentElement!.classList.contains('muted')]).toEqual([
      'BDI',
      'auto',
      true,
    ]);
    health = { connected: true, models: [], error: 'server error: Unexpected endpoint or method. (GET /v1/v1/models)' };
    fireEvent.click(getByText('Test Connection'));
    await settle();
    expect(getByText('● Connected')).toBeTruthy();
    expect(getByText('server error: Unexpected endpoint or method. (GET /v1/v1/models)')).toBeTruthy();
  });
});

describe('model guide', () => {
  it('shows an address that could not be opened for 6 s, counted from the newest failure', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const n = native({ 'fw:opener.open_url': failWith('refused') });
      const { getByText, getAllByText, queryByText } = await mount();
      const toggle = getByText('Need help installing a model?');
      // A button that says whether the guide it controls is open.
      expect([toggle.tagName, toggle.getAttribute('aria-expanded'), queryByText('Download ↗')]).toEqual([
        'BUTTON',
        'false',
        null,
      ]);
      fireEvent.click(toggle);
      await settle();
      expect(toggle.getAttribute('aria-expanded')).toBe('true');
      expect(document.getElementById(toggle.getAttribute('aria-controls')!)?.textContent).toMatch(/^Morvik needs/);
      const [lmStudio, ollama] = getAllByText('Download ↗');
      fireEvent.click(lmStudio);
      await settle();
      expect(getByText('https://lmstudio.ai/download')).toBeTruthy();
      vi.advanceTimersByTime(4000);
      fireEvent.click(ollama);
      await settle();
      expect(queryByText('https://lmstudio.ai/download')).toBeNull();
      vi.advanceTimersByTime(4000);
      await settle();
      expect(getByText('https://ollama.com/download').parentElement!.textContent).toBe(
        'Could not open browser. Visit manually: https://ollama.com/download',
      );
      vi.advanceTimersByTime(2000);
      await settle();
      expect(queryByText('https://ollama.com/download')).toBeNull();
      expect(n.callsOf('fw:opener.open_url').map((a) => a.url)).toEqual([
        'https://lmstudio.ai/download',
        'https://ollama.com/download',
      ]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('hotkey capture', () => {
  const key = (over: Partial<KeyboardEvent>) => ({
    key: 'r',
    code: 'KeyR',
    metaKey: false,
    altKey: false,
    ctrlKey: false,
    shiftKey: false,
    ...over,
  });

  it.each<[string, Partial<KeyboardEvent>, unknown]>([
    ['Shift alone', { key: 'Shift', code: 'ShiftLeft', shiftKey: true }, { kind: 'wait' }],
    ['Meta alone', { key: 'Meta', code: 'MetaLeft', metaKey: true }, { kind: 'wait' }],
    [
      'Command+Option+R',
      { metaKey: true, altKey: true },
      { kind: 'hotkey', hotkey: { mods: ['super', 'alt'], code: 'KeyR' } },
    ],
    [
      'all four',
      { metaKey: true, altKey: true, ctrlKey: true, shiftKey: true },
      { kind: 'hotkey', hotkey: { mods: ['super', 'alt', 'ctrl', 'shift'], code: 'KeyR' } },
    ],
    [
      'Control+Tab',
      { key: 'Tab', code: 'Tab', ctrlKey: true },
      { kind: 'hotkey', hotkey: { mods: ['ctrl'], code: 'Tab' } },
    ],
    ['no modifier', { key: 'F5', code: 'F5' }, { kind: 'bare' }],
    ['Shift is no modifier of its own', { key: 'R', shiftKey: true }, { kind: 'bare' }],
    ['Tab', { key: 'Tab', code: 'Tab' }, { kind: 'leave' }],
    ['Shift+Tab', { key: 'Tab', code: 'Tab', shiftKey: true }, { kind: 'leave' }],
    ['Escape', { key: 'Escape', code: 'Escape' }, { kind: 'cancel' }],
    ['Control+Escape', { key: 'Escape', code: 'Escape', ctrlKey: true }, { kind: 'cancel' }],
  ])('%s', (_name, over, expected) => {
    expect(captureStep(key(over))).toEqual(expected);
  });

  // The desktop host's page: Super comes as its own key without `metaKey`, then the key alone.
  it.each<[string, Partial<KeyboardEvent>, boolean, unknown]>([
    ['Super alone', { key: 'Super', code: 'OSLeft' }, false, { kind: 'wait' }],
    ['the right Super', { key: 'Super', code: 'OSRight' }, true, { kind: 'wait' }],
    [
      'K with Super held',
      { key: 'k', code: 'KeyK' },
      true,
      { kind: 'hotkey', hotkey: { mods: ['super'], code: 'KeyK' } },
    ],
    [
      'R with Super and Option held',
      { key: '®', altKey: true },
      true,
      { kind: 'hotkey', hotkey: { mods: ['super', 'alt'], code: 'KeyR' } },
    ],
    ['Escape with Super held', { key: 'Escape', code: 'Escape' }, true, { kind: 'cancel' }],
    ['K after Super was let go', { key: 'k', code: 'KeyK' }, false, { kind: 'bare' }],
  ])('%s', (_name, over, superHeld, expected) => {
    expect(captureStep(key(over), superHeld)).toEqual(expected);
  });

  it.each<[string, string[], string, 'web' | 'desktop', string | null]>([
    ['Control+Shift+K on the desktop', ['ctrl', 'shift'], 'KeyK', 'desktop', 'set.hotkeyShiftLetter'],
    ['Option+Shift+Y on the desktop', ['alt', 'shift'], 'KeyY', 'desktop', 'set.hotkeyShiftLetter'],
    ['Control+Shift+1 on the desktop', ['ctrl', 'shift'], 'Digit1', 'desktop', null],
    ['Control+Shift+F5 on the desktop', ['ctrl', 'shift'], 'F5', 'desktop', null],
    ['Control+K on the desktop', ['ctrl'], 'KeyK', 'desktop', null],
    ['Control+Shift+K in the browser', ['ctrl', 'shift'], 'KeyK', 'web', null],
  ])('%s', (_name, mods, code, host, expected) => {
    expect(hostRefusal({ mods, code }, host)).toBe(expected);
  });

  it('a bare key is refused with a hint and Escape then cancels: nothing is registered', async () => {
    const n = native();
    await mount();
    // Drawn anew for each thing it says: read again each time.
    const button = () => field('Hotkey');
    fireEvent.click(button());
    const hint = () => shownText(document.querySelector('.hotkey-hint'));
    // What a screen reader hears of the button beside its name: its reader may keep a bare
    // letter, so the rule is said as the capture starts. Modifiers in words, never symbols.
    const described = () =>
      (button().getAttribute('aria-describedby') ?? '')
        .split(' ')
        .map(
          (id) =>
            document.getElementById(id)?.querySelector('.sr-only')?.textContent ??
            document.getElementById(id)?.textContent,
        )
        .join(' ');
    const rule = 'A hotkey needs a modifier: hold Control, Alt or Super with the key.';
    expect([hint(), described()]).toEqual(['', rule]);
    expect(fireEvent.keyDown(document, { key: 'a', code: 'KeyA' })).toBe(false);
    await settle();
    expect([shownText(button()), hint(), described()]).toEqual([
      'Press keys…',
      'A hotkey needs a modifier: hold ⌃, ⌥ or ⌘ with the key.',
      rule,
    ]);
    // The same refusal again is a new element, so it is said again.
    const first = button();
    fireEvent.keyDown(document, { key: 'J', code: 'KeyJ', shiftKey: true });
    await settle();
    expect([button() !== first, described()]).toEqual([true, rule]);
    // The app's own hotkeys are let go while it listens, and taken back as it ends.
    expect(n.callsOf('suspend_hotkeys')).toEqual([{ on: true }]);
    fireEvent.keyDown(document, { key: 'Escape', code: 'Escape' });
    await settle();
    expect([shownText(button()), hint()]).toEqual(['⌃⌥Space', '']);
    expect(n.callsOf('rebind_hotkey')).toEqual([]);
    expect(n.callsOf('suspend_hotkeys')).toEqual([{ on: true }, { on: false }]);
  });

  // The window coming to the front lets the focus go for a task and takes it back (a screen
  // reader then says the control): a capture going on, or started by a key in between, goes on.
  it.each([
    ['started before', false],
    ['started by a key in between', true],
  ])('goes on as the window comes to the front, %s', async (_name, between) => {
    native();
    await mount();
    const stop = refocusOnShow(document);
    try {
      const button = () => field('Hotkey');
      button().focus();
      if (!between) fireEvent.click(button());
      await settle();
      window.dispatchEvent(new Event('morvik-window-active'));
      if (between) {
        fireEvent.keyDown(document.body, { key: 'Enter', code: 'Enter' });
        fireEvent.click(button());
      }
      // A task later: the blur's own look at the focus, and the take-back, have run.
      await new Promise((resolve) => setTimeout(resolve, 0));
      await settle();
      expect([shownText(button()), document.activeElement === button()]).toEqual(['Press keys…', true]);
    } finally {
      stop();
    }
  });

  it('registers the captured key at once and stores it only at the next save', async () => {
    const n = native();
    const { getByText } = await mount();
    // Drawn anew for each thing it says: read again each time.
    const button = () => field('Hotkey');
    expect(shownText(button())).toBe('⌃⌥Space');
    fireEvent.click(button());
    expect(shownText(button())).toBe('Press keys…');
    fireEvent.keyDown(document, { key: 'Shift', code: 'ShiftLeft', shiftKey: true });
    expect(shownText(button())).toBe('Press keys…');
    const press = fireEvent.keyDown(document, { key: 'r', code: 'KeyR', metaKey: true, altKey: true });
    expect(press).toBe(false); // its default action was suppressed
    await settle();
    expect(shownText(button())).toBe('⌥⌘R');
    expect(n.callsOf('rebind_hotkey')).toEqual([{ hotkey: { mods: ['super', 'alt'], code: 'KeyR' } }]);
    expect(saved(n)).toEqual([]);
    fireEvent.click(getByText('Done'));
    await settle();
    expect(saved(n)[0].hotkey).toEqual({ mods: ['super', 'alt'], code: 'KeyR' });
  });

  it('Escape outside a capture closes the window without a save, the stored hotkeys bound again', async () => {
    const n = native({}, record({ hotkey: { mods: ['alt'], code: 'KeyB' } }));
    await mount();
    fireEvent.click(field('Hotkey'));
    fireEvent.keyDown(document, { key: 'k', code: 'KeyK', ctrlKey: true });
    await settle();
    expect(n.commands()).not.toContain('fw:window.hide');
    fireEvent.keyDown(document, { key: 'Escape', code: 'Escape' });
    await settle();
    expect(n.callsOf('rebind_hotkey')).toEqual([
      { hotkey: { mods: ['ctrl'], code: 'KeyK' } },
      { hotkey: { mods: ['alt'], code: 'KeyB' } },
    ]);
    expect(n.callsOf('rebind_reminder_hotkey')).toEqual([{ hotkey: { mods: ['super', 'alt'], code: 'KeyR' } }]);
    expect(n.commands().slice(-1)).toEqual(['fw:window.hide']);
    expect(saved(n)).toEqual([]);
  });

  it('a shortcut another program holds is said next to the control; the hotkey shown and saved stays', async () => {
    const n = native({
      rebind_reminder_hotkey: () => {
        throw new CommandError('that shortcut is unavailable (already in use)', 'in_use');
      },
    });
    const { getByText } = await mount();
    // Drawn anew for each thing it says: read again each time.
    const button = () => field('Reminder hotkey');
    fireEvent.click(button());
    fireEvent.keyDown(document, { key: 'j', code: 'KeyJ', ctrlKey: true, altKey: true });
    await settle();
    const hint = document.querySelectorAll('.hotkey-hint')[1];
    // Glyphs on screen, words for the screen reader.
    expect([shownText(button()), shownText(hint), hint.querySelector('.sr-only')?.textContent]).toEqual([
      '⌥⌘R',
      '⌃⌥J is already in use: pick another hotkey.',
      'Control Alt J is already in use: pick another hotkey.',
    ]);
    expect(described(button())).toBe('Control Alt J is already in use: pick another hotkey.');
    expect(document.querySelector('.settings-err')).toBeNull();
    expect(n.callsOf('rebind_hotkey')).toEqual([]);
    // Done stores the hotkey that is bound; a new capture starts without the old hint.
    fireEvent.click(getByText('Done'));
    await settle();
    expect(saved(n)[0].reminderHotkey).toEqual({ mods: ['super', 'alt'], code: 'KeyR' });
    fireEvent.click(button());
    expect(hint.textContent).toBe('');
  });

  it('another failure of the rebind is said in its own words next to the control', async () => {
    native({ rebind_hotkey: failWith('hotkey state missing') });
    await mount();
    fireEvent.click(field('Hotkey'));
    fireEvent.keyDown(document, { key: 'k', code: 'KeyK', ctrlKey: true });
    await settle();
    expect([shownText(field('Hotkey')), shownText(document.querySelector('.hotkey-hint'))]).toEqual([
      '⌃⌥Space',
      'hotkey state missing',
    ]);
  });

  it('Super held in the desktop host is ⌘, and Shift with a letter is refused there', async () => {
    vi.stubGlobal('location', { protocol: 'morvik:' });
    try {
      const n = native();
      await mount();
      // Drawn anew for each thing it says: read again each time.
      const button = () => field('Hotkey');
      const hint = () => shownText(document.querySelector('.hotkey-hint'));
      fireEvent.click(button());
      fireEvent.keyDown(document, { key: 'k', code: 'KeyK', ctrlKey: true, shiftKey: true });
      await settle();
      expect([shownText(button()), hint()]).toEqual([
        'Press keys…',
        "Shift with a letter can't be a hotkey on this desktop: use ⌃, ⌥ or ⌘ without ⇧.",
      ]);
      expect(n.callsOf('rebind_hotkey')).toEqual([]);
      fireEvent.keyDown(document, { key: 'Super', code: 'OSLeft' });
      fireEvent.keyDown(document, { key: 'k', code: 'KeyK' });
      await settle();
      expect([shownText(button()), hint()]).toEqual(['⌘K', '']);
      expect(n.callsOf('rebind_hotkey')).toEqual([{ hotkey: { mods: ['super'], code: 'KeyK' } }]);
      // Let go, Super no longer counts.
      fireEvent.click(button());
      fireEvent.keyDown(document, { key: 'Super', code: 'OSLeft' });
      fireEvent.keyUp(document, { key: 'Super', code: 'OSLeft' });
      fireEvent.keyDown(document, { key: 'k', code: 'KeyK' });
      await settle();
      expect(hint()).toBe('A hotkey needs a modifier: hold ⌃, ⌥ or ⌘ with the key.');
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('settings view: language, theme, WhatsApp name', () => {
  it('a language relabels the page and a theme recolours it before any save', async () => {
    const n = native();
    const { getByText } = await mount();
    expect(document.documentElement.lang).toBe('en');
    const [backend, language] = [field('Backend'), field('Language')];
    language.focus();
    fireEvent.change(language, { target: { value: 'de' } });
    await settle();
    expect(getByText('Einstellungen')).toBeTruthy();
    // Every control is a new element, as a screen reader reads names only once; the focus stays
    // on the language list.
    expect([backend.isConnected, language.isConnected]).toEqual([false, false]);
    expect(document.activeElement).toBe(field('Sprache'));
    // A screen reader reads the German texts as German.
    expect(document.documentElement.lang).toBe('de');
    fireEvent.change(field('Erscheinungsbild'), { target: { value: 'light' } });
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    fireEvent.change(field('Erscheinungsbild'), { target: { value: 'system' } });
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    expect(saved(n)).toEqual([]);
  });

  it.each<[string, ErrorKind, string]>([
    ['not_running', 'not_running', 'whatsappName.err.notRunning'],
    ['denied', 'permission', 'whatsappName.err.denied'],
    ['no_profile', 'not_found', 'whatsappName.err.noProfile'],
    ['write_failed', 'io', 'whatsappName.err.writeFailed'],
    ['capture_whatsapp_name join error: cancelled', 'internal', 'whatsappName.err.unknown'],
    ['not_running', 'failed', 'whatsappName.err.unknown'],
  ])('capture failure %s (%s) shows %s', (code, kind, key) => {
    expect(captureErrorKey(new CommandError(code, kind))).toBe(key);
  });

  it.each([
    ['', null],
    ['   ', null],
    [' Ann ', ' Ann '],
  ])('typing %j stores %j', (text, value) => {
    expect(typedName(text)).toBe(value);
  });

  it('a captured name enters the working copy; a failure shows its mapped text', async () => {
    let capture: Handler = () => 'Ann Lee';
    const n = native({ capture_whatsapp_name: (a) => capture(a) });
    const { getByText } = await mount();
    fireEvent.click(getByText('Read from WhatsApp'));
    await settle();
    expect(field('Your WhatsApp name').value).toBe('Ann Lee');
    capture = failWith('something else');
    fireEvent.click(getByText('Read from WhatsApp'));
    await settle();
    const err = document.querySelector('.whatsapp-name .settings-err');
    expect([err?.textContent, err?.getAttribute('role')]).toEqual([
      "Couldn't read the name from WhatsApp. Type it in by hand instead.",
      'alert',
    ]);
    capture = failWith('not_running', 'not_running');
    fireEvent.click(getByText('Read from WhatsApp'));
    await settle();
    const notRunning = document.querySelector('.whatsapp-name .settings-err');
    expect([notRunning?.textContent, notRunning?.getAttribute('role')]).toEqual([
      "WhatsApp isn't running. Open it, go to Settings → Profile, then try again.",
      'alert',
    ]);
    fireEvent.input(field('Your WhatsApp name'), { target: { value: '  ' } });
    fireEvent.click(getByText('Done'));
    await settle();
    expect(saved(n)[0].whatsappSelfName).toBeNull();
  });
});

describe('settings view: reminders section', () => {
  it('turning on with notifications refused shows the warning; turning off hides it', async () => {
    const n = native({
      'fw:notification.permission_state': () => 'denied',
      'fw:notification.request_permission': () => 'denied',
      open_notification_settings: () => null,
    });
    const { getByRole, queryByText, getByText } = await mount();
    const time = field('Reminder time');
    expect(time.disabled).toBe(true);
    expect(queryByText(/Notifications are off/)).toBeNull();
    fireEvent.click(getByRole('switch', { name: 'End-of-day reminder' }));
    await settle();
    expect(n.callsOf('fw:notification.request_permission')).toHaveLength(1);
    expect(time.disabled).toBe(false);
    expect(getByText(/^⚠️ Notifications are off/)).toBeTruthy();
    fireEvent.click(getByText('Open Notification Settings'));
    await settle();
    expect(n.commands()).toContain('open_notification_settings');
    fireEvent.click(getByRole('switch', { name: 'End-of-day reminder' }));
    await settle();
    expect(queryByText(/Notifications are off/)).toBeNull();
    expect(time.disabled).toBe(true);
  });
});

describe('settings view: Done, Reset, Open reminders', () => {
  it('Done saves the whole copy with onboarded, broadcasts and hides', async () => {
    const n = native();
    const { getByText } = await mount();
    fireEvent.input(field('Model'), { target: { value: 'qwen' } });
    fireEvent.click(getByText('Done'));
    await settle();
    expect(saved(n)).toEqual([record({ model: 'qwen', onboarded: true })]);
    expect(n.emitted).toEqual(['config-changed']);
    expect(n.commands().slice(-1)).toEqual(['fw:window.hide']);
  });

  it('a key the page has no field for (trustedServerUid) is saved as stored; Reset drops it', async () => {
    const stored = { ...record(), trustedServerUid: 65534 };
    const n = native({ open_onboarding: () => null }, stored);
    const { getByText } = await mount();
    fireEvent.input(field('Model'), { target: { value: 'qwen' } });
    fireEvent.click(getByText('Done'));
    await settle();
    expect(saved(n)).toEqual([{ ...stored, model: 'qwen', onboarded: true }]);
    fireEvent.click(getByText('Reset to defaults'));
    fireEvent.click(document.querySelector('.confirm .btn.accent')!);
    await settle();
    expect(saved(n)[1]).toEqual(record());
  });

  it('a refused endpoint shows its text and the install hint after a failed test; nothing is broadcast', async () => {
    const n = native({
      ai_health: () => ({ connected: false, models: [] }),
      save_config: (a) => {
        throw `endpoint must be localhost: ${(a.config as { endpoint: string }).endpoint}`;
      },
    });
    const { getByText } = await mount();
    fireEvent.input(field('Endpoint'), { target: { value: 'http://127.0.0.2:1234' } });
    fireEvent.click(getByText('Test Connection'));
    await settle();
    fireEvent.click(getByText('Done'));
    await settle();
    const line = document.querySelector('.settings-err')!;
    expect(line.textContent).toBe(
      'endpoint must be localhost: http://127.0.0.2:1234 Start your AI backend (Ollama :11434, LM Studio :1234, or 9router :20128), then test again.',
    );
    expect(n.emitted).toEqual([]);
    expect(n.commands()).not.toContain('fw:window.hide');
  });

  it('a cleared reminder time reaches the save as the empty text', async () => {
    const n = native(
      {
        save_config: (a) => {
          throw `invalid reminder time: ${(a.config as { reminder: { time: string } }).reminder.time}`;
        },
      },
      record({ reminder: { enabled: true, time: '17:30' } }),
    );
    const { getByText } = await mount();
    fireEvent.input(field('Reminder time'), { target: { value: '' } });
    fireEvent.click(getByText('Done'));
    await settle();
    expect(document.querySelector('.settings-err')!.textContent).toBe('invalid reminder time: ');
    expect(saved(n)[0].reminder).toEqual({ enabled: true, time: '' });
  });

  it('Reset asks first: the question holds the focus and Tab, Escape and Cancel back out', async () => {
    const n = native({ open_onboarding: () => null });
    const { getByText } = await mount();
    const button = getByText('Reset to defaults');
    for (const backOut of ['escape', 'cancel']) {
      button.focus();
      fireEvent.click(button);
      await settle();
      const dialog = document.querySelector('.confirm')!;
      expect(dialog.getAttribute('role')).toBe('alertdialog');
      expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe(
        'Reset every setting to its default? The setup guide opens again.',
      );
      const [go, cancel] = [...dialog.querySelectorAll('button')];
      expect([go.textContent, cancel.textContent]).toEqual(['Reset to defaults', 'Cancel']);
      expect(document.activeElement).toBe(go);
      expect(document.querySelector('.settings-body')!.hasAttribute('inert')).toBe(true);
      fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
      expect(document.activeElement).toBe(cancel);
      fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
      expect(document.activeElement).toBe(go);
      fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
      expect(document.activeElement).toBe(cancel);
      if (backOut === 'escape') fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
      else fireEvent.click(cancel);
      await settle();
      expect(document.querySelector('.confirm')).toBeNull();
      expect(document.activeElement).toBe(button);
    }
    expect(saved(n)).toEqual([]);
    expect(n.commands()).not.toContain('fw:window.hide');
  });

  it('Reset, once confirmed, saves the defaults, hides the window and brings up onboarding', async () => {
    const n = native({ open_onboarding: () => null }, record({ theme: 'dark', onboarded: true, model: 'm' }));
    const { getByText } = await mount();
    fireEvent.click(getByText('Reset to defaults'));
    await settle();
    expect(saved(n)).toEqual([]);
    fireEvent.click(document.querySelector('.confirm .btn.accent')!);
    await settle();
    expect(saved(n)).toEqual([record()]);
    const asked = n.commands().filter((c) => c !== 'config_problem');
    expect(asked.slice(-3)).toEqual(['save_config', 'fw:window.hide', 'open_onboarding']);
    expect(n.emitted).toEqual(['config-changed']);
    expect(field('Model').value).toBe('');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('Open reminders saves the copy as it is and keeps the window open', async () => {
    const n = native({ open_reminder: () => null });
    const { getByText } = await mount();
    fireEvent.click(getByText('Open reminders'));
    await settle();
    expect(saved(n)).toEqual([record()]);
    expect(n.emitted).toEqual(['config-changed']);
    expect(n.commands().slice(-1)).toEqual(['open_reminder']);
  });
});
