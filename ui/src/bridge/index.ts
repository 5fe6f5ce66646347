// The page's only way to the native side. The window label comes with the page's own URL
// (`?window=LABEL`); the connection is opened by the cookie the launch step set, which the page
// never sees. Under the desktop host (the app's own scheme) frames go through the host's message
// handler instead of a WebSocket.
import { Bridge, type EventHandler, type SocketFactory, type UnlistenFn, type WindowState } from './bridge';
import { nativeSocketFactory, servedByDesktopHost, type NativeGlobal } from './native';

export { Bridge, Channel, CommandError, errorKind, k_connection_closed, k_error_kinds } from './bridge';
export { nativeSocketFactory, servedByDesktopHost } from './native';
export type {
  BridgeEvent,
  ErrorKind,
  EventHandler,
  SocketFactory,
  SocketLike,
  UnlistenFn,
  WindowState,
} from './bridge';

function query(name: string): string {
  return new URLSearchParams(globalThis.location?.search ?? '').get(name) ?? '';
}

export function windowLabel(): string {
  return query('window');
}

export function ipcUrl(host: string, label: string): string {
  return `ws://${host}/ipc?window=${encodeURIComponent(label)}`;
}

const browserSocket: SocketFactory = (url) => new WebSocket(url);

let current: Bridge | null = null;

// Tests put a bridge over a fake socket here; the page connects on first use.
export function installBridge(bridge: Bridge | null): void {
  current = bridge;
}

export function bridge(): Bridge {
  if (!current) {
    current = servedByDesktopHost(globalThis.location?.protocol)
      ? new Bridge(
          `morvik://app/ipc?window=${encodeURIComponent(windowLabel())}`,
          nativeSocketFactory(globalThis as unknown as NativeGlobal),
        )
      : new Bridge(ipcUrl(location.host, windowLabel()), browserSocket);
  }
  return current;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge().listen<T>(event, handler);
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return bridge().emit(event, payload);
}

export function windowState(): WindowState | null {
  return bridge().windowState();
}

export function onWindowState(watcher: (state: WindowState) => void): () => void {
  return bridge().onWindowState(watcher);
}

export function onBlur(handler: () => void): () => void {
  return bridge().onBlur(handler);
}

// `unlessFocused`: a hide for a lost focus, which the host drops when the window has the focus
// again by the time it would carry it out.
export function hideWindow(options: { unlessFocused?: boolean } = {}): Promise<void> {
  return invoke<void>('fw:window.hide', options.unlessFocused ? { unlessFocused: true } : {});
}

export function startDragging(): Promise<void> {
  return invoke<void>('fw:window.start_dragging');
}

// The notification plugin's permission is "granted", "denied" or "prompt".
export function notificationPermission(): Promise<string> {
  return invoke<string>('fw:notification.permission_state');
}

// Asks the system and answers the permission as it stands afterwards.
export function requestNotificationPermission(): Promise<string> {
  return invoke<string>('fw:notification.request_permission');
}

export function notify(title: string, body: string): Promise<unknown> {
  return invoke('fw:notification.notify', { title, body });
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>('fw:opener.open_url', { url });
}
