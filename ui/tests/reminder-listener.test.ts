import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../src/bridge';
import { startReminderListener } from '../src/views/reminder-listener';
import { FakeNative, settle } from './fake-native';

let native: FakeNative;
let stop: (() => void) | undefined;
let permission: string;
let granted: string;
let notices: [string, string][];
let warnings: unknown[][];

beforeEach(() => {
  native = new FakeNative();
  native.on('notify_reminder', () => null);
  permission = 'granted';
  granted = 'granted';
  notices = [];
  warnings = [];
});

afterEach(() => {
  stop?.();
  installBridge(null);
});

async function start() {
  stop = startReminderListener({
    permissionState: vi.fn(async () => permission),
    requestPermission: vi.fn(async () => granted),
    notify: async (title, body) => {
      notices.push([title, body]);
    },
    warn: (...args) => warnings.push(args),
  });
  await settle();
}

describe('reminder notification listener', () => {
  it.each([
    [1, 'en', '1 reminder still pending'],
    [3, 'en', '3 reminders still pending'],
    [0, 'en', '0 reminders still pending'],
    [2, 'fr-CA', '2 reminders still pending'],
  ])('count %i in %s: %s', async (count, language, title) => {
    native.config.language = language;
    await start();
    native.event('reminder-notify', { count });
    await settle();
    expect(native.callsOf('notify_reminder').map((c) => c.args)).toEqual([
      { title, body: 'Tap to review before you wrap up.', viewLabel: 'View' },
    ]);
  });

  it('the removal notice is posted by the page, in the interface language', async () => {
    await start();
    native.event('reminder-auto-dismissed', { count: 2 });
    native.event('reminder-auto-dismissed', { count: 1 });
    await settle();
    expect(notices).toEqual([
      ['Morvik', '2 items removed after 3 days'],
      ['Morvik', '1 item removed after 3 days'],
    ]);
  });

  it('without permission nothing is shown and the native side is not called', async () => {
    permission = 'denied';
    granted = 'denied';
    await start();
    native.event('reminder-notify', { count: 2 });
    native.event('reminder-auto-dismissed', { count: 2 });
    await settle();
    expect(native.callsOf('notify_reminder')).toHaveLength(0);
    expect(notices).toHaveLength(0);
  });

  it('asks for the permission at start only while reminders are on; a failed show is a console warning', async () => {
    permission = 'prompt';
    const request = vi.fn(async () => 'granted');
    stop = startReminderListener({
      permissionState: async () => permission,
      requestPermission: request,
      warn: (...a) => warnings.push(a),
    });
    await settle();
    expect(request).not.toHaveBeenCalled();
    stop();

    native.config.reminder = { enabled: true, time: '17:30' };
    native.on('notify_reminder', () => {
      throw 'no notification centre';
    });
    stop = startReminderListener({
      permissionState: async () => permission,
      requestPermission: request,
      warn: (...a) => warnings.push(a),
    });
    await settle();
    expect(request).toHaveBeenCalledTimes(1);
    native.event('reminder-notify', { count: 1 });
    await settle();
    expect(warnings).toEqual([['[notify] show failed:', 'no notification centre']]);
  });

  it('stops answering once unmounted', async () => {
    await start();
    stop?.();
    native.event('reminder-notify', { count: 1 });
    await settle();
    expect(native.callsOf('notify_reminder')).toHaveLength(0);
    expect(native.callsOf('fw:event.unlisten')).toHaveLength(2);
  });
});
