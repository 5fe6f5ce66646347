import { describe, expect, it, vi } from 'vitest';
import { settle } from './fake-native';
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
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);
    const e = press('r', { ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    await settle();
    expect(native.callsOf('begin_generation')).toHaveLength(0);
  });

  it('Tab moves between draft options, except while typing in a field', async () => {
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
    const field = document.createElement('input');
    expect(press('Tab', {}, field).defaultPrevented).toBe(false);
    expect(model.state.selectedTab).toBe(0);
    expect(press('Tab', { shiftKey: true }).defaultPrevented).toBe(true);
    expect(model.state.selectedTab).toBe(2);
    press('Tab');
    expect(model.state.output).toBe('a');
  });

  it('a blur right after a window drag began keeps the window; later or without one it hides', async () => {
    makeModel();
    await settle();
    native.windowState(true, true);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);

    model.onDragStarted();
    vi.advanceTimersByTime(300);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);
    vi.advanceTimersByTime(100);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(2);

    // The grace counts from the latest drag.
    model.onDragStarted();
    vi.advanceTimersByTime(300);
    model.onDragStarted();
    vi.advanceTimersByTime(300);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(2);
    // The blur that hiding itself brings hides nothing more.
    vi.advanceTimersByTime(500);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(3);
    native.windowState(false, false);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(3);
  });
});
