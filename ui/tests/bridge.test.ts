import { afterEach, describe, expect, it } from 'vitest';
import {
  Channel,
  CommandError,
  hideWindow,
  installBridge,
  ipcUrl,
  k_connection_closed,
  notificationPermission,
  notify,
  openUrl,
  requestNotificationPermission,
  startDragging,
} from '../src/bridge';
import { fakeBridge, flush } from './fake-socket';

describe('bridge', () => {
  it('builds the socket URL from host and label, with no token (the cookie opens it)', () => {
    expect(ipcUrl('127.0.0.1:4100', 'main')).toBe('ws://127.0.0.1:4100/ipc?window=main');
    expect(ipcUrl('localhost:1', 'a b&c')).toBe('ws://localhost:1/ipc?window=a%20b%26c');
  });

  it('sends numbered invokes and settles each by its own answer, in any order', async () => {
    const { bridge, socket } = fakeBridge();
    const a = bridge.invoke('load_config');
    const b = bridge.invoke('ai_health', { endpoint: 'http://localhost:1234' });
    expect(socket.sent).toEqual([
      { kind: 'invoke', id: 1, cmd: 'load_config', args: {} },
      { kind: 'invoke', id: 2, cmd: 'ai_health', args: { endpoint: 'http://localhost:1234' } },
    ]);
    socket.push({ kind: 'answer', id: 2, ok: false, error: 'HTTP 503' });
    socket.answer(1, { theme: 'dark' });
    socket.answer(1, 'late duplicate is ignored');
    await expect(b).rejects.toMatchObject({ message: 'HTTP 503', kind: 'failed', httpStatus: null });
    await expect(a).resolves.toEqual({ theme: 'dark' });
  });

  it("rejects with the answer's kind and HTTP status beside its text, shown as the text alone", async () => {
    const { bridge, socket } = fakeBridge();
    const p = bridge.invoke('ai_action');
    socket.push({ kind: 'answer', id: 1, ok: false, error: 'HTTP 401: no', errorKind: 'http_status', httpStatus: 401 });
    const e = await p.catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect(e).toMatchObject({ message: 'HTTP 401: no', kind: 'http_status', httpStatus: 401 });
    expect(String(e)).toBe('HTTP 401: no');
  });

  it('answers null for an answer without a value', async () => {
    const { bridge, socket } = fakeBridge();
    const p = bridge.invoke('save_config', { config: {} });
    socket.push({ kind: 'answer', id: 1, ok: true });
    await expect(p).resolves.toBeNull();
  });

  it('queues invokes made before the socket opens and sends them in order on open', async () => {
    const { bridge, socket } = fakeBridge(false);
    const p = bridge.invoke('is_windows');
    bridge.invoke('list_channels');
    expect(socket.sent).toEqual([]);
    socket.open();
    expect(socket.sent.map((f) => [f.id, f.cmd])).toEqual([
      [1, 'is_windows'],
      [2, 'list_channels'],
    ]);
    socket.answer(1, false);
    await expect(p).resolves.toBe(false);
  });

  it('serialises channels by id and hands messages over in index order before the answer', async () => {
    const { bridge, socket } = fakeBridge();
    const seen: string[] = [];
    const chunks = new Channel<string>((m) => seen.push(m));
    const progress = new Channel<unknown>();
    const done = bridge.invoke<string>('ai_action', {
      generation: 3,
      onChunk: chunks,
      nested: { onProgress: progress },
    });
    done.then(() => seen.push('answer'));
    const frame = socket.last();
    const args = frame.args as { onChunk: unknown; nested: { onProgress: unknown } };
    expect(args.onChunk).toEqual({ __channel__: chunks.id });
    expect(args.nested.onProgress).toEqual({ __channel__: progress.id });
    expect(chunks.id).not.toBe(progress.id);

    const ch = chunks.id;
    socket.push({ kind: 'channel', channel: ch, index: 2, message: 'c' });
    socket.push({ kind: 'channel', channel: ch, index: 0, message: 'a' });
    expect(seen).toEqual(['a']);
    socket.push({ kind: 'channel', channel: ch, index: 0, message: 'a again' });
    socket.push({ kind: 'channel', channel: ch, index: 1, message: 'b' });
    socket.answer(frame.id, 'abc');
    await expect(done).resolves.toBe('abc');
    await flush();
    expect(seen).toEqual(['a', 'b', 'c', 'answer']);
    // the channel is released with its command
    socket.push({ kind: 'channel', channel: ch, index: 3, message: 'after' });
    expect(seen).toHaveLength(4);
  });

  it('gives every channel of one connection its own id', () => {
    const { bridge, socket } = fakeBridge();
    const ids = [0, 1, 2].map(() => {
      bridge.invoke('read_thread_full', { onProgress: new Channel() });
      return (socket.last().args as { onProgress: { __channel__: number } }).onProgress.__channel__;
    });
    expect(new Set(ids).size).toBe(3);
  });

  it('listens, delivers events with their payload, and unlistens with the listener id', async () => {
    const { bridge, socket } = fakeBridge();
    const got: unknown[] = [];
    const pending = bridge.listen('popup-shown', (e) => got.push(e));
    expect(socket.last()).toEqual({ kind: 'invoke', id: 1, cmd: 'fw:event.listen', args: { event: 'popup-shown' } });
    socket.answer(1, 41);
    const unlisten = await pending;

    socket.push({ kind: 'event', event: 'popup-shown', payload: { trigger: 'hotkey' } });
    socket.push({ kind: 'event', event: 'settings-shown', payload: null });
    expect(got).toEqual([{ event: 'popup-shown', payload: { trigger: 'hotkey' } }]);

    const off = unlisten();
    expect(socket.last()).toEqual({
      kind: 'invoke',
      id: 2,
      cmd: 'fw:event.unlisten',
      args: { event: 'popup-shown', id: 41 },
    });
    socket.answer(2, null);
    await off;
    socket.push({ kind: 'event', event: 'popup-shown', payload: { trigger: 'tray' } });
    expect(got).toHaveLength(1);
    await unlisten();
    expect(socket.sent).toHaveLength(2);
  });

  it('drops the handler when listening is refused', async () => {
    const { bridge, socket } = fakeBridge();
    const got: unknown[] = [];
    const pending = bridge.listen('popup-shown', (e) => got.push(e));
    socket.push({ kind: 'answer', id: 1, ok: false, error: 'fw:event.listen not allowed' });
    await expect(pending).rejects.toMatchObject({ message: 'fw:event.listen not allowed' });
    socket.push({ kind: 'event', event: 'popup-shown', payload: null });
    expect(got).toEqual([]);
  });

  it('emits through the framework command', async () => {
    const { bridge, socket } = fakeBridge();
    const p = bridge.emit('config-changed');
    expect(socket.last()).toEqual({
      kind: 'invoke',
      id: 1,
      cmd: 'fw:event.emit',
      args: { event: 'config-changed', payload: null },
    });
    socket.answer(1, null);
    await expect(p).resolves.toBeNull();
  });

  it('keeps the latest window state', () => {
    const { bridge, socket } = fakeBridge();
    const seen: unknown[] = [];
    bridge.onWindowState((s) => seen.push(s));
    expect(bridge.windowState()).toBeNull();
    socket.push({ kind: 'window', visible: true, focused: true });
    socket.push({ kind: 'window', visible: false, focused: false });
    expect(bridge.windowState()).toEqual({ visible: false, focused: false });
    expect(seen).toHaveLength(2);
  });

  it('reports a blur only when the focus it had is lost', () => {
    const { bridge, socket } = fakeBridge();
    let blurs = 0;
    const off = bridge.onBlur(() => blurs++);
    socket.push({ kind: 'window', visible: true, focused: false });
    socket.push({ kind: 'window', visible: true, focused: true });
    socket.push({ kind: 'window', visible: true, focused: false });
    socket.push({ kind: 'window', visible: false, focused: false });
    expect(blurs).toBe(1);
    off();
    socket.push({ kind: 'window', visible: true, focused: true });
    socket.push({ kind: 'window', visible: true, focused: false });
    expect(blurs).toBe(1);
  });

  it('ignores malformed frames and rejects everything once the connection closes', async () => {
    const { bridge, socket } = fakeBridge();
    const p = bridge.invoke('load_config');
    socket.onmessage?.({ data: 'not json' } as MessageEvent);
    socket.push([1, 2]);
    socket.push({ kind: 'nonsense', id: 1 });
    socket.drop();
    await expect(p).rejects.toMatchObject({ message: k_connection_closed, kind: 'io' });
    await expect(bridge.invoke('load_config')).rejects.toMatchObject({ message: k_connection_closed, kind: 'io' });
  });
});

describe('framework operations', () => {
  afterEach(() => installBridge(null));

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['hide', hideWindow, 'fw:window.hide', {}],
    ['hide unless focused', () => hideWindow({ unlessFocused: true }), 'fw:window.hide', { unlessFocused: true }],
    ['drag', startDragging, 'fw:window.start_dragging', {}],
    ['permission', notificationPermission, 'fw:notification.permission_state', {}],
    ['request', requestNotificationPermission, 'fw:notification.request_permission', {}],
    [
      'notice',
      () => notify('1 reminder still pending', 'Tap'),
      'fw:notification.notify',
      { title: '1 reminder still pending', body: 'Tap' },
    ],
    ['url', () => openUrl('https://example.test/guide'), 'fw:opener.open_url', { url: 'https://example.test/guide' }],
  ])('%s goes out as %s', async (_name, call, cmd, args) => {
    const { bridge, socket } = fakeBridge();
    installBridge(bridge);
    const answer = call();
    expect(socket.last()).toEqual({ kind: 'invoke', id: 1, cmd, args });
    socket.push({ kind: 'answer', id: 1, ok: false, error: `${cmd}: refused` });
    await expect(answer).rejects.toMatchObject({ message: `${cmd}: refused` });
  });
});
