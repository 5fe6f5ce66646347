import { afterEach, describe, expect, it, vi } from 'vitest';
import { markHiddenPage, onPageShown, pageShown } from '../src/foundation/page-shown';
import { fakeBridge } from './fake-socket';
import { installBridge } from '../src/bridge';

const visibility = (state: 'hidden' | 'visible') => {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
};
const windowFrame = (socket: ReturnType<typeof fakeBridge>['socket'], visible: boolean) =>
  socket.push({ kind: 'window', visible, focused: false });

describe('page shown', () => {
  afterEach(() => {
    delete (document as { visibilityState?: string }).visibilityState;
    vi.unstubAllGlobals();
    installBridge(null);
  });

  it.each<[string, string, boolean, 'hidden' | 'visible', boolean]>([
    ['desktop, window shown', 'morvik:', true, 'visible', true],
    ['desktop, window hidden', 'morvik:', false, 'visible', false],
    ['desktop, document hidden', 'morvik:', true, 'hidden', false],
    ['web, window state hidden but the tab seen', 'http:', false, 'visible', true],
    ['web, tab hidden', 'http:', true, 'hidden', false],
  ])('%s', (_name, protocol, visible, doc, shown) => {
    vi.stubGlobal('location', { ...globalThis.location, protocol });
    const { bridge, socket } = fakeBridge();
    installBridge(bridge);
    windowFrame(socket, visible);
    visibility(doc);
    expect(pageShown()).toBe(shown);
  });

  it('tells each change once, marks the document while hidden, and stops when unwatched', () => {
    vi.stubGlobal('location', { ...globalThis.location, protocol: 'morvik:' });
    const { bridge, socket } = fakeBridge();
    installBridge(bridge);
    const seen: boolean[] = [];
    const unwatch = onPageShown((s) => seen.push(s));
    const unmark = markHiddenPage();
    windowFrame(socket, false);
    windowFrame(socket, false);
    expect(document.documentElement.classList.contains('page-hidden')).toBe(true);
    windowFrame(socket, true);
    visibility('hidden');
    visibility('visible');
    expect(seen).toEqual([false, true, false, true]);
    expect(document.documentElement.classList.contains('page-hidden')).toBe(false);
    unwatch();
    unmark();
    windowFrame(socket, false);
    expect(seen).toHaveLength(4);
    expect(document.documentElement.classList.contains('page-hidden')).toBe(false);
  });
});
