import { Bridge, type SocketLike } from '../src/bridge';

// A socket that records what the page sends and lets a test play the native side.
export class FakeSocket implements SocketLike {
  url: string;
  sent: Record<string, unknown>[] = [];
  closed = false;
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;

  constructor(url: string) {
    this.url = url;
  }

  send(data: string): void {
    this.sent.push(JSON.parse(data) as Record<string, unknown>);
  }

  close(): void {
    this.closed = true;
  }

  open(): void {
    this.onopen?.(new Event('open'));
  }

  push(frame: unknown): void {
    this.onmessage?.({ data: JSON.stringify(frame) } as MessageEvent);
  }

  drop(): void {
    this.onclose?.({} as CloseEvent);
  }

  answer(id: unknown, value: unknown): void {
    this.push({ kind: 'answer', id, ok: true, value });
  }

  last(): Record<string, unknown> {
    return this.sent[this.sent.length - 1];
  }
}

export function fakeBridge(open = true): { bridge: Bridge; socket: FakeSocket } {
  let socket: FakeSocket | undefined;
  const bridge = new Bridge('ws://test/ipc?window=main&token=t', (url) => (socket = new FakeSocket(url)));
  if (open) socket!.open();
  return { bridge, socket: socket! };
}

// Lets chained promise callbacks run (microtasks only, no timers).
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
