// The settings view's reminders section: the end-of-day switch, its time and the warning shown
// when notifications are off.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import type { Config } from '../foundation/settings';
import { useTexts } from '../texts/context';
import { askForNotifications, notificationsAllowed } from './notifications';
import { FieldRow } from './field-row';
import type { Patch } from './settings-types';
import { SwitchRow } from './switch-row';

// The reminder switch rule: turning on asks for the notification permission, then checks it.
export function useReminderSwitch(working: Config, patch: Patch, checkAtStart: boolean) {
  // undefined: not yet known.
  const [allowed, setAllowed] = useState<boolean | undefined>(undefined);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    if (checkAtStart) {
      notificationsAllowed().then(
        (a) => alive.current && setAllowed(a),
        () => undefined,
      );
    }
    return () => {
      alive.current = false;
    };
  }, []);

  const setEnabled = (enabled: boolean) => {
    patch('reminder', { enabled, time: working.reminder.time });
    if (!enabled) return;
    askForNotifications().then(
      (a) => alive.current && setAllowed(a),
      () => undefined,
    );
  };
  const setTime = (time: string) => patch('reminder', { enabled: working.reminder.enabled, time });
  return { allowed, setEnabled, setTime };
}

export interface ReminderSectionProps {
  working: Config;
  patch: Patch;
  onOpenReminders: () => void;
}

export function ReminderSection({ working, patch, onOpenReminders }: ReminderSectionProps) {
  const tr = useTexts(working.language);
  const { allowed, setEnabled, setTime } = useReminderSwitch(working, patch, true);
  const { enabled, time } = working.reminder;
  return (
    <section class="reminder-section">
      <h2 class="settings-label">{tr('set.reminder')}</h2>
      <SwitchRow label={tr('set.reminderEnabled')} checked={enabled} onChange={setEnabled} />
      <FieldRow
        label={tr('set.reminderTime')}
        control={(id) => (
          <input id={id} type="time" value={time} disabled={!enabled} onInput={(e) => setTime(e.currentTarget.value)} />
        )}
      />
      {enabled && allowed === false && (
        <p class="note err">
          {'⚠️ '}
          {tr('set.reminderNotifOff')}{' '}
          <button type="button" onClick={() => invoke('open_notification_settings').catch(() => undefined)}>
            {tr('set.openNotifSettings')}
          </button>
        </p>
      )}
      <p class="settings-hint">{tr('set.reminderHint')}</p>
      <div class="settings-actions">
        <button type="button" onClick={onOpenReminders}>
          {tr('set.openReminders')}
        </button>
      </div>
    </section>
  );
}
