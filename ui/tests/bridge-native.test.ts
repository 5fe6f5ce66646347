import { describe, expect, it } from 'vitest';
import { Bridge, Channel, k_connection_closed, nativeSocketFactory, servedByDesktopHost } from '../src/bridge';
import type { NativeGlobal } from '../src/bridge/native';

function desktopPage(withHandler = true) {
  const posted: string[] = [];
  const scope: NativeGlobal = withHandler
    ? { webkit: { messageHandlers: { morvik: { postMessage: (m: string) => posted.push(m) } } } }
    : {};
  const bridge = new Bridge('morvik://app/ipc?window=main', nativeSocketFactory(scope));
  const deliver = (...frames: unknown[]) => scope.__morvikIpc?.deliver(frames.map((f) => JSON.stringify(f)));
  return { bridge, posted, scope, deliver };
}

describe('desktop host transport', () => {
  it('is chosen by the app scheme only', () => {
    expect(servedByDesktopHost('morvik:')).toBe(true);
    for (const p of ['http:', 'https:', 'file:', undefined]) expect(servedByDesktopHost(p)).toBe(false);
  });

  it('says hello before any invoke, posts JSON texts and settles by the delivered answers', async () => {
    const { bridge, posted, deliver } = desktopPage();
    const seen: unknown[] = [];
    const ch = new Channel<string>((m) => seen.push(m));
    const p = bridge.invoke('stream', { onEvent: ch });
    await Promise.resolve();
    expect(posted[0]).toBe('{"kind":"connect"}');
    expect(posted.slice(1).map((t) => JSON.parse(t))).toEqual([
      { kind: 'invoke', id: 1, cmd: 'stream', args: { onEvent: { __channel__: 1 } } },
    ]);
    expect(
      deliver(
        { kind: 'channel', channel: 1, index: 1, message: 'b' },
        { kind: 'channel', channel: 1, index: 0, message: 'a' },
        { kind: 'window', visible: true, focused: false },
        { kind: 'answer', id: 1, ok: true, value: 7 },
      ),
    ).toBe(4);
    await expect(p).resolves.toBe(7);
    expect(seen).toEqual(['a', 'b']);
    expect(bridge.windowState()).toEqual({ visible: true, focused: false });
  });

  it('ignores deliveries that are not arrays of texts', async () => {
    const { bridge, scope } = desktopPage();
    const p = bridge.invoke('load_config');
    await Promise.resolve();
    expect(scope.__morvikIpc?.deliver('{"kind":"answer","id":1,"ok":true}')).toBe(0);
    expect(
      scope.__morvikIpc?.deliver([{ kind: 'answer', id: 1, ok: true }, '{"kind":"answer","id":1,"ok":true,"value":1}']),
    ).toBe(1);
    await expect(p).resolves.toBe(1);
  });

  it('refuses every invoke when the host gave no message handler', async () => {
    const { bridge } = desktopPage(false);
    const p = bridge.invoke('load_config');
    await expect(p).rejects.toMatchObject({ message: k_connection_closed, kind: 'io' });
    await expect(bridge.invoke('is_windows')).rejects.toMatchObject({ message: k_connection_closed, kind: 'io' });
  });
});
