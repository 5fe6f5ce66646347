import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { installBridge } from '../src/bridge';
import { installDragRegions } from '../src/foundation/drag-region';
import { MainRoot } from '../src/views/main-root';
import { deferred, FakeNative, failWith, record, settle, type Handler } from './fake-views';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
});

afterEach(() => {
  cleanup();
  installBridge(null);
  vi.useRealTimers();
  document.documentElement.removeAttribute('data-theme');
});

// Saves are what later loads answer, as in the settings file.
function native(over: Record<string, Handler> = {}, stored = record()) {
  let file = stored;
  return new FakeNative({
    is_windows: () => false,
    load_config: () => file,
    save_config: (a) => {
      file = a.config as typeof file;
    },
    close_reminder: () => null,
    ax_permission: () => false,
    'fw:notification.permission_state': () => 'granted',
    'fw:notification.request_permission': () => 'granted',
    ...over,
  });
}

async function mount() {
  const view = render(<MainRoot />);
  await settle();
  return view;
}

const rail = () => [...document.querySelectorAll<HTMLButtonElement>('.onboard-rail-step')];
const current = () => rail().findIndex((b) => b.getAttribute('aria-current') === 'step');
const button = (name: string) => {
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent === name);
  if (!b) throw new Error(`no button ${name}`);
  return b;
};
const click = async (name: string) => {
  fireEvent.click(button(name));
  await settle();
};
const advance = async (ms: number) => {
  vi.advanceTimersByTime(ms);
  await settle();
};

describe('main window root', () => {
  // First in the file: the platform answer is kept for the life of the page (here, the file).
  it('stays empty until both the record and the platform answer are in', async () => {
    const platform = deferred<boolean>();
    native({ is_windows: () => platform.promise });
    const { container } = await mount();
    expect(container.innerHTML).toBe('<div class="settings"></div>');
    platform.resolve(false);
    await settle();
    expect(current()).toBe(0);
  });

  it('a failed first load shows the wizard over the defaults with their theme', async () => {
    document.documentElement.setAttribute('data-theme', 'dark');
    native({ load_config: failWith('no config dir: x') });
    const { getByText } = await mount();
    expect(getByText('⌨️ Press ⌃⌥Space anytime to activate')).toBeTruthy();
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('while the settings file cannot be read, the wizard says so, and a popup in use stays with the note', async () => {
    const note =
      "⚠️ Couldn't read the settings file /cfg/config.json (not a regular file). Defaults are in use until you save; saving keeps the unreadable file as config.json.corrupt.";
    let problem: unknown = { path: '/cfg/config.json', reason: 'not a regular file' };
    let stored = record();
    const n = native({ load_config: () => stored, config_problem: () => problem });
    const { container } = await mount();
    expect(current()).toBe(0);
    expect(container.querySelector('.config-note')?.textContent).toBe(note);
    problem = null;
    stored = record({ onboarded: true });
    n.fire('popup-shown', { trigger: 'hotkey' });
    await settle();
    expect(container.querySelector('.onboard-layout')).toBeNull();
    expect(container.querySelector('.config-note')).toBeNull();
    problem = { path: '/cfg/config.json', reason: 'not a regular file' };
    stored = record(); // what an unreadable file reads as
    n.fire('popup-shown', { trigger: 'system' });
    await settle();
    expect(container.querySelector('.onboard-layout')).toBeNull();
    expect(container.querySelector('.config-note')?.textContent).toBe(note);
  });

  it('switches to the popup on a reload that says onboarded, and back to a new wizard', async () => {
    let stored = record({ theme: 'light' });
    const n = native({ load_config: () => stored });
    const { container } = await mount();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    await click('Next →');
    expect(current()).toBe(1);
    stored = record({ onboarded: true });
    n.fire('popup-shown', { trigger: 'system' });
    await settle();
    expect(container.querySelector('.onboard-layout')).toBeNull();
    stored = record();
    n.fire('config-changed');
    await settle();
    expect(current()).toBe(0);
  });
});

describe('onboarding wizard', () => {
  it('starts on the welcome step with later steps disabled', async () => {
    native();
    const { getByText } = await mount();
    expect(getByText('Morvik', { selector: 'h1' })).toBeTruthy();
    expect(rail().map((b) => [b.textContent, b.disabled])).toEqual([
      ['1Welcome', false],
      ['2Install 9router', true],
      ['3Connect & model', true],
      ['4Permission', true],
      ['5Reminders', true],
    ]);
    expect(button('Back').disabled).toBe(true);
  });

  it('its top bar moves the window when dragged; its steps and buttons stay clicks', async () => {
    native();
    await mount();
    const start = vi.fn(async () => {});
    const stop = installDragRegions(start);
    const drag = (el: Element) => {
      fireEvent(el, new MouseEvent('mousedown', { bubbles: true, button: 0, buttons: 1, clientX: 40, clientY: 10 }));
      fireEvent(el, new MouseEvent('mousemove', { bubbles: true, buttons: 1, clientX: 80, clientY: 10 }));
      fireEvent(el, new MouseEvent('mouseup', { bubbles: true, button: 0, buttons: 0, clientX: 80, clientY: 10 }));
    };
    drag(document.querySelector('.onboard-topbar .brand-name') as Element);
    drag(document.querySelector('.onboard-topbar') as Element);
    expect(start).toHaveBeenCalledTimes(2);
    drag(rail()[0]);
    drag(button('Next →'));
    drag(document.querySelector('.onboard-body h1') as Element);
    expect(start).toHaveBeenCalledTimes(2);
    stop();
  });

  it('holds Next on the connect step until a test says connected', async () => {
    let health: { connected: boolean; models: string[]; error?: string } = {
      connected: false,
      models: [],
      error: 'request failed: Connection refused (os error 111)',
    };
    const n = native({ ai_health: () => health });
    const { queryByText } = await mount();
    await click('Next →');
    await click('Next →');
    expect(current()).toBe(2);
    await click('Next →');
    expect(queryByText('Connection not tested yet')).toBeTruthy();
    await click('Go back & test');
    expect(queryByText('Connection not tested yet')).toBeNull();
    await click('Test Connection');
    expect(queryByText('○ Disconnected')).toBeTruthy();
    expect(queryByText('request failed: Connection refused (os error 111)')).toBeTruthy();
    await click('Next →');
    expect(current()).toBe(2);
    expect(queryByText('Connection not tested yet')).toBeTruthy();

    health = { connected: true, models: ['qwen'] };
    await click('Test Connection');
    // A change of the endpoint after a good test closes the gate again.
    const endpoint = document.querySelector<HTMLInputElement>('.ai-connection input[type="text"]')!;
    fireEvent.input(endpoint, { target: { value: 'http://localhost:20128' } });
    await settle();
    await click('Next →');
    expect(current()).toBe(2);
    await click('Test Connection');
    await click('Next →');
    expect(current()).toBe(3);
    expect(n.callsOf('ai_health').map((a) => a.endpoint)).toEqual([
      'http://localhost:1234',
      'http://localhost:1234',
      'http://localhost:20128',
    ]);
  });

  it('the rail revisits reached steps without the connect gate', async () => {
    native();
    await mount();
    await click('Next →');
    await click('Next →');
    await click('Next →');
    await click('Continue anyway');
    await click('Skip, do this later');
    expect(current()).toBe(4);
    fireEvent.click(rail()[1]);
    await settle();
    expect(current()).toBe(1);
    expect(rail()[0].classList.contains('done')).toBe(true);
    expect(rail()[1].textContent).toBe('2Install 9router');
    fireEvent.click(rail()[3]);
    await settle();
    expect(current()).toBe(3);
  });

  it('with the permission granted it shows the grant and moves on 700 ms after the first answer', async () => {
    const n = native({ ax_permission: () => true });
    const { getByText } = await mount();
    fireEvent.click(rail()[0]); // the current step: nothing happens
    for (const step of ['Next →', 'Next →', 'Next →', 'Continue anyway']) await click(step);
    expect(getByText('Permission granted ✓')).toBeTruthy();
    expect(getByText('Read from WhatsApp')).toBeTruthy();
    await advance(699);
    expect(current()).toBe(3);
    await advance(1);
    expect(current()).toBe(4);
    // Shown again after the grant: no more polling, and on again after 700 ms.
    fireEvent.click(rail()[3]);
    await settle();
    await advance(700);
    expect(current()).toBe(4);
    expect(n.callsOf('ax_permission')).toHaveLength(1);
  });

  it('typing the WhatsApp name holds the step: the name arrives whole, the focus where the user is', async () => {
    const n = native({ ax_permission: () => true });
    await mount();
    for (const step of ['Next →', 'Next →', 'Next →']) await click(step);
    // Pressed by keyboard: the warning's button goes with it, and the focus lands on the name
    // field once the grant is seen, not on the page.
    button('Continue anyway').focus();
    await click('Continue anyway');
    const field = document.activeElement as HTMLInputElement;
    expect(field.placeholder).toBe('Not set');
    let typed = '';
    for (const ch of 'Minh Tran') {
      await advance(80);
      fireEvent.keyDown(field, { key: ch });
      typed += ch;
      fireEvent.input(field, { target: { value: typed } });
    }
    await advance(5000);
    expect([current(), field.value, document.activeElement === field]).toEqual([3, 'Minh Tran', true]);
    await click('Next →');
    await click('Finish');
    expect(n.callsOf('save_config').map((a) => (a.config as { whatsappSelfName: unknown }).whatsappSelfName)).toEqual([
      'Minh Tran',
    ]);
  });

  it('polls every 1.5 s while the permission is missing; Check again stays; leaving stops the poll', async () => {
    const n = native({ open_accessibility_settings: () => null });
    await mount();
    for (const step of ['Next →', 'Next →', 'Next →', 'Continue anyway']) await click(step);
    expect(n.callsOf('ax_permission')).toHaveLength(1);
    await click('Check again');
    expect(current()).toBe(3);
    await click('Open Privacy & Security');
    expect(n.commands()).toContain('open_accessibility_settings');
    await advance(1500);
    await advance(1500);
    expect(n.callsOf('ax_permission')).toHaveLength(4);
    await click('Back');
    await advance(3000);
    expect(n.callsOf('ax_permission')).toHaveLength(4);
  });

  it('"Check again" that sees the permission moves on at once', async () => {
    let granted = false;
    native({ ax_permission: () => granted });
    await mount();
    for (const step of ['Next →', 'Next →', 'Next →', 'Continue anyway']) await click(step);
    granted = true;
    await click('Check again');
    expect(current()).toBe(4);
  });

  it('reminder presets follow the switch; a refused permission shows the warning', async () => {
    const n = native({
      'fw:notification.permission_state': () => 'denied',
      'fw:notification.request_permission': () => 'denied',
    });
    const { getByRole, queryByText, getByText } = await mount();
    fireEvent.click(rail()[0]);
    for (const step of ['Next →', 'Next →', 'Next →', 'Continue anyway', 'Skip, do this later']) await click(step);
    expect(button('4:00 PM').disabled).toBe(true);
    expect(n.callsOf('fw:notification.permission_state')).toEqual([]);
    fireEvent.click(getByRole('switch'));
    await settle();
    expect(getByText("⚠️ Notifications are off — end-of-day reminders won't appear.")).toBeTruthy();
    await click('6:00 PM');
    expect(document.querySelector<HTMLInputElement>('input[type="time"]')!.value).toBe('18:00');
    fireEvent.click(getByRole('switch'));
    await settle();
    expect(queryByText(/Notifications are off/)).toBeNull();
    await click('Finish');
    expect(n.callsOf('save_config')[0].config).toMatchObject({
      reminder: { enabled: false, time: '18:00' },
      onboarded: true,
    });
  });

  it('Finish saves with onboarded, shows the popup, broadcasts and hides the reminders window', async () => {
    const n = native({ close_reminder: failWith('reminder window not found') });
    const { container } = await mount();
    fireEvent.click(rail()[0]);
    for (const step of ['Next →', 'Next →', 'Next →', 'Continue anyway', 'Skip, do this later']) await click(step);
    await click('Finish');
    expect(n.callsOf('save_config')).toEqual([{ config: record({ onboarded: true }) }]);
    expect(n.emitted).toEqual(['config-changed']);
    expect(n.commands()).toContain('close_reminder');
    expect(container.querySelector('.onboard-layout')).toBeNull();
  });

  it('a refused Finish shows the text and keeps the wizard on its step', async () => {
    const n = native({ save_config: failWith('invalid reminder time: ') });
    await mount();
    for (const step of ['Next →', 'Next →', 'Next →', 'Continue anyway', 'Skip, do this later']) await click(step);
    await click('Finish');
    expect(document.querySelector('.settings-err')!.textContent).toBe('invalid reminder time: ');
    expect(current()).toBe(4);
    expect(n.emitted).toEqual([]);
    expect(n.commands()).not.toContain('close_reminder');
  });
});
