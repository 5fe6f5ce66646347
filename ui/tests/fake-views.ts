import { act } from '@testing-library/preact';
import { CommandError, installBridge, type ErrorKind } from '../src/bridge';
import { defaultConfig, type Config } from '../src/foundation/settings';
import { failedAnswer } from './fake-native';
import { fakeBridge, flush, type FakeSocket } from './fake-socket';

// A command body: answers a value, or fails by throwing (or rejecting with) its error text, or
// a CommandError for an answer with its kind.
export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// Plays the native side behind a page's bridge: answers each command through its handler and
// broadcasts "fw:event.emit" back to the page, as the web host does.
export class FakeNative {
  socket: FakeSocket;
  calls: Call[] = [];
  emitted: string[] = [];
  handlers: Record<string, Handler>;
  #listenId = 0;

  constructor(handlers: Record<string, Handler> = {}) {
    const { bridge, socket } = fakeBridge();
    installBridge(bridge);
    this.socket = socket;
    this.handlers = handlers;
    socket.send = (data: string) => this.#receive(JSON.parse(data) as Record<string, unknown>);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith('fw:event.'));
  }

  fire(event: string, payload: unknown = null): void {
    this.socket.push({ kind: 'event', event, payload });
  }

  #receive(frame: Record<string, unknown>): void {
    const id = frame.id;
    const cmd = frame.cmd as string;
    const args = (frame.args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args });
    const answer = (ok: boolean, value: unknown) =>
      this.socket.push(ok ? { kind: 'answer', id, ok, value } : { kind: 'answer', id, ok, ...failedAnswer(value) });
    if (cmd === 'fw:event.listen') return void Promise.resolve().then(() => answer(true, ++this.#listenId));
    if (cmd === 'fw:event.unlisten') return void Promise.resolve().then(() => answer(true, null));
    if (cmd === 'fw:event.emit' && !Object.hasOwn(this.handlers, cmd)) {
      this.emitted.push(args.event as string);
      return void Promise.resolve().then(() => {
        answer(true, null);
        this.fire(args.event as string, args.payload ?? null);
      });
    }
    const handler = this.handlers[cmd];
    Promise.resolve()
      .then(() => {
        if (!handler) throw `no fake for ${cmd}`;
        return handler(args);
      })
      .then(
        (v) => answer(true, v ?? null),
        (e: unknown) => answer(false, e),
      );
  }
}

// A command answer the test releases by hand.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function record(over: Partial<Config> = {}): Config {
  return { ...defaultConfig(), ...over };
}

// Lets answers, their callbacks and the renders they cause run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await act(async () => {
      await flush();
    });
  }
}

export function failWith(text: string, kind?: ErrorKind): Handler {
  return () => {
    throw kind === undefined ? text : new CommandError(text, kind);
  };
}

// What a screen reader is told of a control besides its name: the texts its description names.
export function described(el: Element): string {
  return (el.getAttribute('aria-describedby') ?? '')
    .split(' ')
    .filter((id) => id !== '')
    .map((id) => document.getElementById(id)?.textContent ?? '')
    .join(' ');
}

// What the results said now say from their live regions.
export function said(): string[] {
  return [...document.querySelectorAll('.said-live')].map((el) => el.textContent ?? '').filter((t) => t !== '');
}
