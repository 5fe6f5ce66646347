// One duplex JSON connection per window: invokes go out numbered, answers, channel messages,
// events and window state come back. The socket is injected so tests need no server.

export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

export interface WindowState {
  visible: boolean;
  focused: boolean;
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

export const k_connection_closed = 'IPC connection closed';

// The kinds of a failed command, as the native side names them (`k_kind_names` in the
// framework's `error.hpp`, which a test holds this list to). The page chooses what to tell the
// user by the kind (and an HTTP status), never by the text, which is for people.
export const k_error_kinds = [
  'failed',
  'bad_argument',
  'unknown_command',
  'not_found',
  'unavailable',
  'internal',
  'permission',
  'not_running',
  'refused_endpoint',
  'foreign_server',
  'timeout',
  'http_status',
  'server_error',
  'stopped',
  'unreadable_file',
  'io',
  'in_use',
  'not_loaded',
] as const;
export type ErrorKind = (typeof k_error_kinds)[number];

// What a failed invoke rejects with. Shown as text (`String(e)`) it is its message alone.
export class CommandError extends Error {
  readonly kind: ErrorKind;
  readonly httpStatus: number | null;

  constructor(message: string, kind: ErrorKind = 'failed', httpStatus: number | null = null) {
    super(message);
    this.name = 'CommandError';
    this.kind = kind;
    this.httpStatus = httpStatus;
  }

  override toString(): string {
    return this.message;
  }
}

// The kind of whatever a call failed with; 'failed' for anything but a CommandError.
export function errorKind(e: unknown): ErrorKind {
  return e instanceof CommandError ? e.kind : 'failed';
}

function answerError(frame: Record<string, unknown>): CommandError {
  const text = typeof frame.error === 'string' ? frame.error : String(frame.error);
  const kind = typeof frame.errorKind === 'string' ? (frame.errorKind as ErrorKind) : 'failed';
  const status = typeof frame.httpStatus === 'number' ? frame.httpStatus : null;
  return new CommandError(text, kind, status);
}

// A stream of numbered messages passed as one command argument. Messages reach `onmessage`
// strictly in index order, each once; early ones wait for their turn.
export class Channel<T = unknown> {
  onmessage: (message: T) => void;
  #id: number | undefined;
  #next = 0;
  #held = new Map<number, T>();

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
  }

  get id(): number | undefined {
    return this.#id;
  }

  /** @internal Set once by the bridge that first sends this channel. */
  bind(id: number): void {
    if (this.#id === undefined) this.#id = id;
  }

  /** @internal */
  deliver(index: number, message: T): void {
    if (!Number.isInteger(index) || index < this.#next || this.#held.has(index)) return;
    this.#held.set(index, message);
    while (this.#held.has(this.#next)) {
      const m = this.#held.get(this.#next) as T;
      this.#held.delete(this.#next);
      this.#next += 1;
      this.onmessage(m);
    }
  }
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: CommandError) => void;
  channels: number[];
}

interface Listener {
  event: string;
  handler: EventHandler<never>;
}

type Frame = Record<string, unknown>;

export class Bridge {
  #socket: SocketLike;
  #open = false;
  #closed = false;
  #queue: string[] = [];
  #nextInvoke = 1;
  #nextChannel = 1;
  #pending = new Map<number, Pending>();
  #channels = new Map<number, Channel<unknown>>();
  #listeners = new Set<Listener>();
  #windowState: WindowState | null = null;
  #windowWatchers = new Set<(state: WindowState) => void>();

  constructor(url: string, connect: SocketFactory) {
    this.#socket = connect(url);
    this.#socket.onopen = () => this.#onOpen();
    this.#socket.onmessage = (ev) => this.#onFrame(ev.data);
    this.#socket.onclose = () => this.#onClose();
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.#closed) return Promise.reject(new CommandError(k_connection_closed, 'io'));
    const id = this.#nextInvoke++;
    const channels: Channel<unknown>[] = [];
    let frame: string;
    try {
      frame = JSON.stringify({ kind: 'invoke', id, cmd, args }, (_key, value: unknown) => {
        if (!(value instanceof Channel)) return value;
        if (value.id === undefined) value.bind(this.#nextChannel++);
        channels.push(value as Channel<unknown>);
        return { __channel__: value.id };
      });
    } catch (e) {
      return Promise.reject(new CommandError(`${cmd}: arguments cannot be sent: ${String(e)}`, 'bad_argument'));
    }
    for (const c of channels) this.#channels.set(c.id as number, c);
    return new Promise<T>((resolve, reject) => {
      this.#pending.set(id, {
        resolve: resolve as (v: unknown) => void,
        reject,
        channels: channels.map((c) => c.id as number),
      });
      if (this.#open) this.#socket.send(frame);
      else this.#queue.push(frame);
    });
  }

  // Registers at once so an event that overtakes the listen answer is not lost.
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    const entry: Listener = { event, handler: handler as EventHandler<never> };
    this.#listeners.add(entry);
    let id: number;
    try {
      id = await this.invoke<number>('fw:event.listen', { event });
    } catch (e) {
      this.#listeners.delete(entry);
      throw e;
    }
    let done = false;
    return async () => {
      if (done) return;
      done = true;
      this.#listeners.delete(entry);
      await this.invoke('fw:event.unlisten', { event, id });
    };
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.invoke<void>('fw:event.emit', { event, payload });
  }

  windowState(): WindowState | null {
    return this.#windowState;
  }

  onWindowState(watcher: (state: WindowState) => void): () => void {
    this.#windowWatchers.add(watcher);
    return () => this.#windowWatchers.delete(watcher);
  }

  // The window lost the focus it had.
  onBlur(handler: () => void): () => void {
    let focused = this.#windowState?.focused === true;
    return this.onWindowState((state) => {
      if (focused && !state.focused) handler();
      focused = state.focused;
    });
  }

  close(): void {
    this.#socket.close();
    this.#onClose();
  }

  #onOpen(): void {
    if (this.#closed) return;
    this.#open = true;
    const queued = this.#queue;
    this.#queue = [];
    for (const frame of queued) this.#socket.send(frame);
  }

  #onClose(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#open = false;
    this.#queue = [];
    const pending = [...this.#pending.values()];
    this.#pending.clear();
    this.#channels.clear();
    for (const p of pending) p.reject(new CommandError(k_connection_closed, 'io'));
  }

  #onFrame(data: unknown): void {
    if (typeof data !== 'string') return;
    let frame: Frame;
    try {
      const parsed: unknown = JSON.parse(data);
      if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return;
      frame = parsed as Frame;
    } catch {
      return;
    }
    switch (frame.kind) {
      case 'answer':
        return this.#onAnswer(frame);
      case 'channel': {
        const channel = this.#channels.get(frame.channel as number);
        if (channel) channel.deliver(frame.index as number, frame.message);
        return;
      }
      case 'event': {
        const event = frame.event;
        const delivered: BridgeEvent<never> = { event: event as string, payload: frame.payload as never };
        for (const l of [...this.#listeners]) {
          if (l.event === event && this.#listeners.has(l)) l.handler(delivered);
        }
        return;
      }
      case 'window': {
        const state = { visible: frame.visible === true, focused: frame.focused === true };
        this.#windowState = state;
        for (const w of [...this.#windowWatchers]) w(state);
        return;
      }
    }
  }

  #onAnswer(frame: Frame): void {
    const id = frame.id as number;
    const p = this.#pending.get(id);
    if (!p) return;
    this.#pending.delete(id);
    for (const c of p.channels) this.#channels.delete(c);
    if (frame.ok === true) p.resolve(frame.value ?? null);
    else p.reject(answerError(frame));
  }
}
