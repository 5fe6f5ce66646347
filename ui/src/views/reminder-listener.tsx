// Turns the native reminder notices into system notifications in the interface language.
// Mounted by the popup view only, so nothing answers them while onboarding is shown.
import { useEffect } from 'preact/hooks';
import {
  invoke,
  listen,
  notificationPermission,
  notify,
  requestNotificationPermission,
  type UnlistenFn,
} from '../bridge';
import { loadConfig, type Config } from '../foundation/settings';
import { countText, t } from '../texts';

export interface ReminderListenerEnv {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: typeof listen;
  loadConfig: () => Promise<Config>;
  permissionState: () => Promise<string>;
  requestPermission: () => Promise<string>;
  notify: (title: string, body: string) => Promise<unknown>;
  warn: (...args: unknown[]) => void;
}

function defaultEnv(): ReminderListenerEnv {
  return {
    invoke,
    listen,
    loadConfig,
    permissionState: notificationPermission,
    requestPermission: requestNotificationPermission,
    notify,
    warn: (...args) => console.warn(...args),
  };
}

const countOf = (payload: unknown): number => {
  const n = (payload as { count?: unknown } | null)?.count;
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
};

// Starts listening; answers the function that stops it.
export function startReminderListener(overrides: Partial<ReminderListenerEnv> = {}): () => void {
  const env = { ...defaultEnv(), ...overrides };
  let stopped = false;
  const registrations: Promise<UnlistenFn | null>[] = [];

  const ensurePermission = async (): Promise<boolean> => {
    try {
      if ((await env.permissionState()) === 'granted') return true;
      return (await env.requestPermission()) === 'granted';
    } catch {
      return false;
    }
  };
  const language = () =>
    env.loadConfig().then(
      (c) => c.language,
      () => 'auto',
    );

  env
    .loadConfig()
    .then((c) => (c.reminder.enabled ? ensurePermission() : false))
    .catch(() => {});

  const on = (event: string, handler: (payload: unknown) => Promise<void>) =>
    registrations.push(
      env
        .listen(event, (ev) => {
          if (!stopped) void handler(ev.payload);
        })
        .catch(() => null),
    );

  on('reminder-notify', async (payload) => {
    if (!(await ensurePermission())) return;
    const lang = await language();
    await env
      .invoke('notify_reminder', {
        title: countText(lang, 'notify.pending', countOf(payload)),
        body: t(lang, 'notify.pending.body'),
        viewLabel: t(lang, 'notify.view'),
      })
      .catch((e) => env.warn('[notify] show failed:', String(e)));
  });

  on('reminder-auto-dismissed', async (payload) => {
    if (!(await ensurePermission())) return;
    const lang = await language();
    await env.notify('Morvik', countText(lang, 'notify.removed', countOf(payload))).catch(() => {});
  });

  return () => {
    if (stopped) return;
    stopped = true;
    for (const r of registrations) void r.then((off) => off?.().catch(() => {}));
  };
}

export function ReminderNotificationListener({ env }: { env?: Partial<ReminderListenerEnv> } = {}) {
  useEffect(() => startReminderListener(env), []);
  return null;
}
