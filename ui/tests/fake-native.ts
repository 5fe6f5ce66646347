// Plays the native side over a fake socket: commands are answered by handlers, and a test can
// send events, window state and channel messages.
import { CommandError, installBridge } from '../src/bridge';
import { defaultConfig, type Config } from '../src/foundation/settings';
import { fakeBridge, type FakeSocket } from './fake-socket';

// A failed answer's fields as the native side writes them: a CommandError keeps its kind.
export function failedAnswer(e: unknown): Record<string, unknown> {
  if (!(e instanceof CommandError)) return { error: String(e) };
  return { error: e.message, errorKind: e.kind, ...(e.httpStatus === null ? {} : { httpStatus: e.httpStatus }) };
}

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>, call: Call) => unknown;

// A handler may answer later: it returns a deferred answer the test settles.
export class Deferred<T = unknown> {
  promise: Promise<T>;
  resolve!: (value: T) => void;
  reject!: (error: string) => void;
  constructor() {
    this.promise = new Promise<T>((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
}

export const k_channels = [
  {
    id: 'slack',
    displayName: 'Slack',
    platforms: ['macos', 'windows'],
    defaultScope: 'auto',
    streamsFull: true,
    keepsPopupOpen: false,
    needsAxPermission: true,
  },
  {
    id: 'zalo',
    displayName: 'Zalo',
    platforms: ['macos', 'windows'],
    defaultScope: 'entire',
    streamsFull: false,
    keepsPopupOpen: true,
    needsAxPermission: false,
  },
  {
    id: 'whatsapp',
    displayName: 'WhatsApp',
    platforms: ['macos'],
    defaultScope: 'auto',
    streamsFull: false,
    keepsPopupOpen: true,
    needsAxPermission: true,
  },
  {
    id: 'sim',
    displayName: 'Simulator',
    platforms: ['macos'],
    defaultScope: 'auto',
    streamsFull: true,
    keepsPopupOpen: true,
    needsAxPermission: false,
  },
];

export class FakeNative {
  socket: FakeSocket;
  calls: Call[] = [];
  config: Config = { ...defaultConfig(), onboarded: true, endpoint: 'http://localhost:9999', model: 'm1' };
  generation = 0;
  #handlers = new Map<string, Handler>();
  #indexes = new Map<number, number>();
  #listenId = 0;

  constructor() {
    const { bridge, socket } = fakeBridge();
    this.socket = socket;
    installBridge(bridge);
    socket.send = (data: string) => this.#receive(JSON.parse(data) as Record<string, unknown>);
    this.on('fw:event.listen', () => ++this.#listenId);
    this.on('fw:event.unlisten', () => null);
    this.on('fw:event.emit', () => null);
    this.on('fw:window.hide', () => null);
    this.on('load_config', () => structuredClone(this.config));
    this.on('list_channels', () => structuredClone(k_channels));
    this.on('is_windows', () => false);
    this.on('get_detected_source', () => null);
    this.on('take_missed_show', () => null);
    this.on('set_last_source', () => null);
    this.on('ax_permission', () => true);
    this.on('begin_generation', () => ++this.generation);
    this.on('cancel_generation', () => {
      this.generation += 1;
      return null;
    });
    this.on('open_settings', () => null);
  }

  on(cmd: string, handler: Handler): this {
    this.#handlers.set(cmd, handler);
    return this;
  }

  // Every call of `cmd` is answered later, through the deferred answers this list collects.
  hold(cmd: string): Deferred[] {
    const held: Deferred[] = [];
    this.on(cmd, () => {
      const d = new Deferred();
      held.push(d);
      return d.promise;
    });
    return held;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith('fw:'));
  }

  event(event: string, payload: unknown = null): void {
    this.socket.push({ kind: 'event', event, payload });
  }

  windowState(visible: boolean, focused: boolean): void {
    this.socket.push({ kind: 'window', visible, focused });
  }

  // Sends the next message on the channel that `call` carries under `key`.
  send(call: Call, key: string, message: unknown): void {
    const channel = (call.args[key] as { __channel__: number }).__channel__;
    const index = this.#indexes.get(channel) ?? 0;
    this.#indexes.set(channel, index + 1);
    this.socket.push({ kind: 'channel', channel, index, message });
  }

  #receive(frame: Record<string, unknown>): void {
    const call: Call = {
      id: frame.id as number,
      cmd: frame.cmd as string,
      args: (frame.args ?? {}) as Record<string, unknown>,
    };
    this.calls.push(call);
    const handler = this.#handlers.get(call.cmd);
    const fail = (error: unknown) =>
      this.socket.push({ kind: 'answer', id: call.id, ok: false, ...failedAnswer(error) });
    if (!handler) return fail(`unhandled command ${call.cmd}`);
    let result: unknown;
    try {
      result = handler(call.args, call);
    } catch (e) {
      return fail(e);
    }
    Promise.resolve(result).then((value) => this.socket.answer(call.id, value ?? null), fail);
  }
}

// Lets every chained step run (microtasks only, no timers).
export async function settle(): Promise<void> {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}
