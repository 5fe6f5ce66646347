import { afterEach, describe, expect, it, vi } from 'vitest';
import { installDragRegions } from '../src/foundation/drag-region';
import { applyHostClass, hostKind } from '../src/foundation/host';
import { applyPageLanguage, followPageLanguage } from '../src/foundation/page-language';
import { settle } from './fake-native';

afterEach(() => {
  document.body.innerHTML = '';
});

describe('host', () => {
  it.each([
    ['http:', 'web'],
    ['https:', 'web'],
    ['morvik:', 'desktop'],
    ['', 'desktop'],
  ])('a page served over %j is in the %s host', (protocol, kind) => {
    expect(hostKind({ protocol })).toBe(kind);
  });

  it('only the web host gets the canvas class', () => {
    const root = document.createElement('html');
    applyHostClass('web', root);
    expect(root.classList.contains('host-web')).toBe(true);
    applyHostClass('desktop', root);
    expect(root.classList.contains('host-web')).toBe(false);
  });
});

describe('page language', () => {
  it('follows the settings at load and on every "config-changed", keeping it when a load fails', async () => {
    const root = document.createElement('html');
    const languages = ['vi', 'auto', 'fail', 'th'];
    let changed: () => void = () => {};
    const unlisten = vi.fn(async () => {});
    const stop = followPageLanguage({
      root,
      loadConfig: async () => {
        const language = languages.shift() as string;
        if (language === 'fail') throw 'invalid config payload from backend';
        return { language };
      },
      listen: async (_event, handler) => {
        changed = handler;
        return unlisten;
      },
    });
    await settle();
    expect(root.lang).toBe('vi');
    const seen = [];
    for (let i = 0; i < 3; i++) {
      changed();
      await settle();
      seen.push(root.lang);
    }
    expect(seen).toEqual(['en', 'en', 'th']);
    stop();
    await settle();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('writes `lang` only when the language it stands for changes', () => {
    const root = document.createElement('html');
    const seen = new MutationObserver(() => undefined);
    seen.observe(root, { attributes: true });
    const writes = (language: string) => {
      applyPageLanguage(language, root);
      return seen.takeRecords().length;
    };
    expect(['de', 'de', 'auto', 'en', 'fr-CA', 'vi'].map(writes)).toEqual([1, 0, 1, 0, 0, 1]);
    expect(root.lang).toBe('vi');
  });
});

describe('drag regions', () => {
  type Step = [type: 'mousedown' | 'mousemove' | 'mouseup', selector: string, init?: MouseEventInit];
  // From a primary press at (10, 10) on the brand; `held` keeps the primary button down.
  const down = (selector = 'b', init: MouseEventInit = {}): Step => [
    'mousedown',
    selector,
    { button: 0, buttons: 1, clientX: 10, clientY: 10, ...init },
  ];
  const held = (dx: number, dy = 0, selector = 'b'): Step => [
    'mousemove',
    selector,
    { buttons: 1, clientX: 10 + dx, clientY: 10 + dy },
  ];
  const free = (dx: number): Step => ['mousemove', 'b', { buttons: 0, clientX: 10 + dx, clientY: 10 }];
  const up: Step = ['mouseup', 'b', { button: 0, buttons: 0, clientX: 10, clientY: 10 }];

  it.each<[string, Step[], number]>([
    ['a press and a move past the threshold with the button held', [down(), held(4)], 1],
    ['the same upwards, ending outside the region', [down(), held(0, -6, 'p')], 1],
    ['a press and small moves within the threshold', [down(), held(3), held(-3, 3)], 0],
    ['a click, then a move', [down(), up, free(100)], 0],
    ['a click, then a move with the button held (a new press went elsewhere)', [down(), up, held(100)], 0],
    ['a move after a release the page did not see', [down(), free(100), held(100)], 0],
    ['one press asks once however far it goes', [down(), held(5), held(50), held(100)], 1],
    ['each press asks for itself', [down(), held(5), up, down(), held(-5)], 2],
    ['a press on a control inside the region', [down('i'), held(100, 0, 'i')], 0],
    ['a press outside every region', [down('p'), held(100, 0, 'p')], 0],
    [
      'a press with the secondary button',
      [down('b', { button: 2, buttons: 2 }), ['mousemove', 'b', { buttons: 3, clientX: 110, clientY: 10 }]],
      0,
    ],
  ])('%s', (_name, steps, asks) => {
    document.body.innerHTML = '<header data-drag-region><b>Morvik</b><button><i>✕</i></button></header><p>x</p>';
    const start = vi.fn(async () => {});
    const stop = installDragRegions(start);
    for (const [type, selector, init] of steps)
      document.querySelector(selector)?.dispatchEvent(new MouseEvent(type, { bubbles: true, ...init }));
    expect(start).toHaveBeenCalledTimes(asks);
    stop();
    for (const [type, selector, init] of [down(), held(100)])
      document.querySelector(selector)?.dispatchEvent(new MouseEvent(type, { bubbles: true, ...init }));
    expect(start).toHaveBeenCalledTimes(asks);
  });

  it('a handler that stops a release or a move still ends or starts the drag', () => {
    document.body.innerHTML = '<header data-drag-region><b>Morvik</b></header>';
    const b = document.querySelector('b') as Element;
    const stopHere = (e: Event) => e.stopPropagation();
    b.addEventListener('mousemove', stopHere);
    b.addEventListener('mouseup', stopHere);
    const start = vi.fn(async () => {});
    const stop = installDragRegions(start);
    b.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, buttons: 1, clientX: 10, clientY: 10 }));
    b.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0, buttons: 0, clientX: 10, clientY: 10 }));
    b.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, buttons: 1, clientX: 30, clientY: 10 }));
    expect(start).not.toHaveBeenCalled();
    b.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, buttons: 1, clientX: 10, clientY: 10 }));
    b.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, buttons: 1, clientX: 30, clientY: 10 }));
    expect(start).toHaveBeenCalledTimes(1);
    stop();
  });
});
