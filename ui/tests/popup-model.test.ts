import { describe, expect, it, vi } from 'vitest';
import { settle } from './fake-native';
import { k_stop_deaf_ms } from '../src/views/popup-state';
import { makeModel, model, native, readOf, usePopupFixture } from './popup-fixture';

usePopupFixture();

describe('page input', () => {
  function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) {
    const e = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true, ...init });
    Object.defineProperty(e, 'target', { value: target });
    model.onKeyDown(e);
    return e;
  }

  it('Escape hides; Control+R without an output run only stops the reload', async () => {
    makeModel();
    await settle();
    press('Escape');
    // Whatever has the focus: no condition for the host.
    expect(native.callsOf('fw:window.hide').map((c) => c.args)).toEqual([{}]);
    const e = press('r', { ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    await settle();
    expect(native.callsOf('begin_generation')).toHaveLength(0);
  });

  it('Tab switches the drafts while the focus is on them, and moves on from the last one or any other control', async () => {
    native.on('read_conversation', () => readOf());
    native.on('ai_action', (args, call) => {
      native.send(call, 'onChunk', args.action === 'draft' ? 'OPTION:a\nOPTION:b\nOPTION:c' : 'Status: x');
      return null;
    });
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    await model.runAction('draft');
    await settle();
    // The draft tabs as the view draws them, and two other controls.
    const tabs = [0, 1, 2].map((i) => {
      const b = document.createElement('button');
      b.id = `draft-tab-${i}`;
      return b;
    });
    const field = document.createElement('input');
    const insert = document.createElement('button');
    document.body.append(...tabs, field, insert);
    const cases: [string, HTMLElement | null, boolean, boolean, number, string][] = [
      // what has the focus, Shift held, default suppressed, the tab then, the focus then
      ['a text field', field, false, false, 0, 'INPUT'],
      ['another control', insert, false, false, 0, 'BUTTON'],
      ['the page, Shift+Tab wraps', null, true, true, 2, 'draft-tab-2'],
      ['the last draft moves on', tabs[2], false, false, 2, 'draft-tab-2'],
      ['the last draft, Shift+Tab', tabs[2], true, true, 1, 'draft-tab-1'],
      ['the first draft, Shift+Tab moves on', tabs[0], true, false, 1, 'draft-tab-0'],
      ['the first draft', tabs[0], false, true, 1, 'draft-tab-1'],
    ];
    try {
      for (const [what, focus, shiftKey, suppressed, tab, then] of cases) {
        if (focus) focus.focus();
        else (document.activeElement as HTMLElement | null)?.blur();
        const e = press('Tab', { shiftKey }, document.activeElement ?? document.body);
        const now = document.activeElement as HTMLElement;
        expect([e.defaultPrevented, model.state.selectedTab, now.id || now.tagName], what).toEqual([
          suppressed,
          tab,
          then,
        ]);
      }
      expect(model.state.output).toBe('b');
    } finally {
      for (const el of [...tabs, field, insert]) el.remove();
    }
  });

  it('Tab goes round only the drafts there are, when a stopped draft left two', async () => {
    native.on('read_conversation', () => readOf());
    native.on('ai_action', () => 'Status: x');
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    const held = native.hold('ai_action');
    const run = model.runAction('draft');
    await settle();
    native.send(native.callsOf('ai_action').at(-1)!, 'onChunk', 'OPTION:a\nOPTION:b\nOPTION:c, half');
    await vi.advanceTimersByTimeAsync(k_stop_deaf_ms);
    model.stopOrRegenerate();
    held[0].resolve(null);
    await run;
    expect(model.state.draftOptions).toEqual(['a', 'b']);
    const tabs = [0, 1].map((i) => {
      const b = document.createElement('button');
      b.id = `draft-tab-${i}`;
      return b;
    });
    document.body.append(...tabs);
    try {
      tabs[1].focus();
      expect(press('Tab', {}, tabs[1]).defaultPrevented, 'the last draft moves on').toBe(false);
      for (const _ of [1, 2]) {
        (document.activeElement as HTMLElement).blur();
        press('Tab');
      }
      expect([model.state.selectedTab, document.activeElement?.id], 'the page wraps to the first').toEqual([
        0,
        'draft-tab-0',
      ]);
    } finally {
      for (const el of tabs) el.remove();
    }
  });

  it('a blur right after a window drag began keeps the window; later or without one it hides', async () => {
    makeModel();
    await settle();
    native.windowState(true, true);
    // The hide for a lost focus goes out a turn after the blur.
    const blur = () => {
      model.onWindowBlur();
      vi.advanceTimersByTime(0);
    };
    blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);

    model.onDragStarted();
    vi.advanceTimersByTime(300);
    blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);
    vi.advanceTimersByTime(100);
    blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(2);

    // The grace counts from the latest drag.
    model.onDragStarted();
    vi.advanceTimersByTime(300);
    model.onDragStarted();
    vi.advanceTimersByTime(300);
    blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(2);
    // The blur that hiding itself brings hides nothing more.
    vi.advanceTimersByTime(500);
    blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(3);
    native.windowState(false, false);
    blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(3);
  });

  type Step = 'focus' | 'blur' | 'turn' | 'hidden';
  // What reaches the page, in order (a turn: the timers due run), and the hides it asks for.
  it.each<[string, Step[], number]>([
    ['the focus goes and stays away', ['focus', 'blur', 'turn'], 1],
    ['the focus goes and comes back before the hide ran', ['focus', 'blur', 'focus', 'turn'], 0],
    ['away, back and away again', ['focus', 'blur', 'focus', 'blur', 'turn'], 1],
    ['the focus comes back after the hide went out', ['focus', 'blur', 'turn', 'focus'], 1],
    ['hidden before the hide ran', ['focus', 'blur', 'hidden', 'turn'], 0],
    ['lost twice, two hides', ['focus', 'blur', 'turn', 'focus', 'blur', 'turn'], 2],
  ])('a lost focus hides, unless the window has the focus again: %s', async (_what, steps, hides) => {
    makeModel();
    await settle();
    for (const step of steps) {
      if (step === 'turn') vi.advanceTimersByTime(0);
      else native.windowState(step !== 'hidden', step === 'focus');
    }
    vi.advanceTimersByTime(1_000);
    // Each asks the host to drop it should the window have the focus by then.
    const asked = native.callsOf('fw:window.hide').map((c) => c.args);
    expect(asked).toEqual(Array.from({ length: hides }, () => ({ unlessFocused: true })));
  });
});
