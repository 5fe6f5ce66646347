import { afterEach, describe, expect, it, vi } from 'vitest';
import { installDragRegions } from '../src/foundation/drag-region';
import { applyHostClass, hostKind } from '../src/foundation/host';
import { followPageLanguage } from '../src/foundation/page-language';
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
});

describe('drag regions', () => {
  it('a primary press inside a drag region starts a drag, not on its controls', () => {
    document.body.innerHTML = '<header data-drag-region><b>Morvik</b><button><i>✕</i></button></header><p>x</p>';
    const start = vi.fn(async () => {});
    const stop = installDragRegions(start);
    const press = (selector: string, button = 0) =>
      document.querySelector(selector)?.dispatchEvent(new MouseEvent('mousedown', { button, bubbles: true }));
    press('b');
    press('i');
    press('p');
    press('b', 2);
    expect(start).toHaveBeenCalledTimes(1);
    stop();
    press('b');
    expect(start).toHaveBeenCalledTimes(1);
  });
});
