import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { installBridge, invoke, startDragging } from '../src/bridge';
import { installDragRegions } from '../src/foundation/drag-region';
import { PlatformQuery } from '../src/foundation/platform';
import { PopupView } from '../src/views/popup';
import { FakeNative, settle } from './fake-native';

let native: FakeNative;

beforeEach(() => {
  native = new FakeNative();
});

afterEach(() => {
  cleanup();
  installBridge(null);
  document.documentElement.removeAttribute('data-theme');
});

async function show(now: () => number = () => 0) {
  const view = render(
    <PopupView env={{ platform: new PlatformQuery((cmd) => invoke(cmd)), requestFrame: (cb) => cb(), addFocusListener: () => () => {}, now }} />,
  );
  await act(settle);
  return view;
}

const read = {
  trusted: true,
  pid: 1,
  conversation: 'design-review',
  kind: null,
  scope: 'thread',
  messages: [
    { author: 'Ann', text: 'Ship Friday?' },
    { author: 'ann ', text: 'Or Monday.' },
    { author: 'Binh', text: '@lan thoughts?' },
  ],
  note: '',
  coverage: { found: true, read: 3, total: 3 },
  currentUser: 'Lan',
};

describe('popup view', () => {
  it('offers the picker while no app was detected, in the interface language and theme', async () => {
    native.config.language = 'de';
    native.config.theme = 'dark';
    const { container, getByRole } = await show();
    const picker = container.querySelector('.source-picker');
    expect(picker?.textContent).toContain('Slack oder Zalo oder WhatsApp');
    expect([...container.querySelectorAll('.picker-btn')].map((b) => b.textContent)).toEqual(['Slack', 'Zalo', 'WhatsApp']);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.lang).toBe('de');
    expect(getByRole('button', { name: 'Einstellungen' })).toBeTruthy();

    native.on('ax_permission', () => false);
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'WhatsApp' }));
      await settle();
    });
    expect(native.callsOf('set_last_source').at(-1)?.args).toEqual({ source: 'whatsapp' });
    expect(container.querySelector('.source-picker')).toBeNull();
    expect(container.querySelector('.source-chip')?.textContent).toBe('WhatsApp');
    expect(container.querySelector('.permission-block')).not.toBeNull();
    expect(native.callsOf('read_conversation')).toHaveLength(0);
  });

  it('shows the read, streams the evaluation and enables the actions once it ended', async () => {
    native.on('get_detected_source', () => 'slack');
    native.on('read_conversation', () => read);
    const held = native.hold('ai_action');
    const { container, getByRole } = await show();
    await act(async () => {
      native.event('popup-shown', { trigger: 'hotkey' });
      await settle();
    });
    expect(container.querySelector('.scope-text')?.textContent).toBe('📌 design-review · Thread · 3 msgs');
    const draft = container.querySelector('.draft-btn') as HTMLButtonElement;
    expect(draft.disabled).toBe(true);
    expect(container.querySelector('.run-btn')?.textContent).toBe('■');

    await act(async () => {
      native.send(native.callsOf('ai_action')[0], 'onChunk', 'Status: open\nPARTICIPANT:open|Ann|needs a date');
      held[0].resolve(null);
      await settle();
    });
    expect(draft.disabled).toBe(false);
    // The participants row counts the authors, each once whatever its case.
    expect(container.querySelector('.analysis-grid')?.textContent).toContain('2 (Ann, Binh)');
    expect(container.querySelector('.chip')?.textContent).toBe('⏳ Ann — Needs a date');
    expect((getByRole('button', { name: 'Rewrite' }) as HTMLButtonElement).disabled).toBe(true);
    expect((container.querySelector('.insert-btn') as HTMLButtonElement).disabled).toBe(true);
    expect(container.querySelector('.run-btn')?.textContent).toBe('⟳');
  });

  it('a connection error offers Open Settings and Retry', async () => {
    native.on('read_conversation', () => read);
    native.on('ai_action', (args, call) => {
      if (args.action === 'evaluate') {
        native.send(call, 'onChunk', 'Status: ok');
        return null;
      }
      throw 'request failed: connection refused';
    });
    const { container, getByRole } = await show();
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Slack' }));
      await settle();
      fireEvent.click(getByRole('button', { name: '↻ Read' }));
      await settle();
    });
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Summarize' }));
      await settle();
    });
    expect(container.querySelector('.note.err')?.textContent).toContain(
      'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)',
    );
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Retry' }));
      await settle();
    });
    expect(native.callsOf('ai_action').filter((c) => c.args.action === 'summarize')).toHaveLength(2);
    fireEvent.click(getByRole('button', { name: 'Open Settings' }));
    expect(native.callsOf('open_settings')).toHaveLength(1);
  });

  it('a run brings its output into sight as it starts, but not against the user scrolling', async () => {
    // A 500 px scroll area whose output lies at 900 px, below the fold.
    const height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('popup-scroll') ? 500 : 0;
    });
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return { top: this.classList.contains('output-wrap') ? 900 : 0 } as DOMRect;
    });
    native.on('read_conversation', () => read);
    const summaries = native.hold('ai_action');
    let clock = 10_000;
    const { container, getByRole } = await show(() => clock);
    const area = container.querySelector('.popup-scroll') as HTMLElement;
    const scrolls: unknown[] = [];
    area.scrollTo = ((to: unknown) => scrolls.push(to)) as typeof area.scrollTo;
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Slack' }));
      await settle();
      fireEvent.click(getByRole('button', { name: '↻ Read' }));
      await settle();
      native.send(native.callsOf('ai_action')[0], 'onChunk', 'Status: ok');
      summaries[0].resolve(null);
      await settle();
    });
    expect(scrolls).toEqual([]); // the evaluation's text is not an output

    const summarize = async () => {
      await act(async () => {
        fireEvent.click(getByRole('button', { name: 'Summarize' }));
        await settle();
      });
    };
    await summarize();
    expect(scrolls).toEqual([{ top: 892, behavior: 'smooth' }]);
    // A wheel during the run: the area is left where the user puts it, to the run's end.
    fireEvent.wheel(area);
    await act(async () => {
      native.send(native.callsOf('ai_action').at(-1)!, 'onChunk', 'Topic: x');
      summaries.at(-1)!.resolve(null);
      await settle();
    });
    expect(scrolls).toHaveLength(1);

    // The user scrolled just before the next run: it starts where they are.
    clock += 5_000;
    fireEvent.wheel(area);
    await summarize();
    expect(scrolls).toHaveLength(1);
    await act(async () => {
      summaries.at(-1)!.resolve(null);
      await settle();
    });
    // Without scrolling since, the next run brings it up again.
    clock += 5_000;
    await summarize();
    expect(scrolls).toHaveLength(2);
    height.mockRestore();
    rect.mockRestore();
  });

  it('a drag on the brand asks the window to move and keeps it through the blur that follows; a click does neither', async () => {
    let t = 0;
    const stopDrags = installDragRegions(startDragging);
    const { container } = await show(() => t);
    const brand = container.querySelector('.brand') as Element;
    const mouse = (type: string, x: number, buttons: number) =>
      fireEvent(brand, new MouseEvent(type, { bubbles: true, button: 0, buttons, clientX: x, clientY: 8 }));
    const blur = async () => {
      await act(async () => {
        native.windowState(true, true);
        await settle();
        native.windowState(true, false);
        await settle();
      });
    };

    // A click on the brand, then a move: no move, and a blur a moment later hides.
    mouse('mousedown', 20, 1);
    mouse('mouseup', 20, 0);
    mouse('mousemove', 120, 0);
    await blur();
    expect(native.callsOf('fw:window.start_dragging')).toHaveLength(0);
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);

    // A press held a while, then dragged: the blur right after the move began keeps it.
    mouse('mousedown', 20, 1);
    t += 2_000;
    mouse('mousemove', 30, 1);
    await act(settle);
    expect(native.callsOf('fw:window.start_dragging')).toHaveLength(1);
    t += 300;
    await blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);
    t += 500;
    await blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(2);
    stopDrags();
  });
});
