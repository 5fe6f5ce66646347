// The desktop host's transport: the page is served under the app's own scheme, posts each frame
// as a JSON text to the host's script message handler, and the host hands frames back by calling
// `__morvikIpc.deliver` with an array of JSON texts.
import type { SocketFactory, SocketLike } from './bridge';

export const k_app_protocol = 'morvik:';
export const k_handler_name = 'morvik';
// Posted first, so the host knows a new page is listening.
export const k_hello = '{"kind":"connect"}';

interface MessageHandler {
  postMessage(message: string): void;
}

export interface NativeGlobal {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __morvikIpc?: { deliver(frames: unknown): number };
}

export function servedByDesktopHost(protocol: string | undefined): boolean {
  return protocol === k_app_protocol;
}

export function nativeSocketFactory(scope: NativeGlobal): SocketFactory {
  return () => {
    const handler = scope.webkit?.messageHandlers?.[k_handler_name];
    let closed = false;
    const socket: SocketLike = {
      send(data: string) {
        if (!closed && handler) handler.postMessage(data);
      },
      close() {
        closed = true;
      },
      onopen: null,
      onmessage: null,
      onclose: null,
    };
    scope.__morvikIpc = {
      deliver(frames: unknown): number {
        if (closed || !Array.isArray(frames)) return 0;
        let handled = 0;
        for (const data of frames) {
          if (typeof data !== 'string') continue;
          socket.onmessage?.({ data } as MessageEvent);
          handled += 1;
        }
        return handled;
      },
    };
    // The bridge sets its handlers after the factory returns.
    queueMicrotask(() => {
      if (!handler) {
        closed = true;
        socket.onclose?.({} as CloseEvent);
        return;
      }
      handler.postMessage(k_hello);
      socket.onopen?.({} as Event);
    });
    return socket;
  };
}
