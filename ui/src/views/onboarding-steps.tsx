// The bodies of the onboarding wizard's five steps.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { ShownAlert } from '../components/announcer';
import { KeyCombo } from '../components/common';
import { hotkeyLabel, hotkeySpoken } from '../foundation/hotkey';
import type { Config } from '../foundation/settings';
import { fill } from '../texts';
import { useTexts } from '../texts/context';
import { AiConnectionBlock, type TestOutcome } from './ai-connection';
import { FieldRow } from './field-row';
import { useReminderSwitch } from './reminder-section';
import type { HealthResult, Patch } from './settings-types';
import { SwitchRow } from './switch-row';
import { WhatsAppNameBlock } from './whatsapp-name';
import type { TextKey } from '../texts';

const k_copied_ms = 2000;

export const k_reminder_presets: readonly { key: TextKey; time: string }[] = [
  { key: 'onboard.reminder.preset4', time: '16:00' },
  { key: 'onboard.reminder.preset5', time: '17:00' },
  { key: 'onboard.reminder.preset6', time: '18:00' },
];

export function WelcomeStep({ working }: { working: Config }) {
  const tr = useTexts(working.language);
  return (
    <div class="welcome">
      <div class="welcome-logo" aria-hidden="true">
        💬
      </div>
      <h1>Morvik</h1>
      <p class="welcome-tagline">{tr('welcome.tagline')}</p>
      <ul class="welcome-points">
        <li>{tr('welcome.point.menubar')}</li>
        <li>
          <KeyCombo
            shown={fill(tr('welcome.point.hotkey'), { key: hotkeyLabel(working.hotkey) })}
            spoken={fill(tr('welcome.point.hotkey'), { key: hotkeySpoken(working.hotkey) })}
          />
        </li>
        <li>{tr('welcome.point.local')}</li>
      </ul>
    </div>
  );
}

function CommandBox({ language, command }: { language: string; command: string }) {
  const tr = useTexts(language);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    navigator.clipboard.writeText(command).then(
      () => {
        // A second click while confirmed keeps the first 2 s.
        if (timer.current !== undefined) return;
        setCopied(true);
        timer.current = setTimeout(() => {
          timer.current = undefined;
          setCopied(false);
        }, k_copied_ms);
      },
      () => {
        clearTimeout(timer.current);
        timer.current = undefined;
        setCopied(false);
      },
    );
  };
  return (
    <div class="onboard-cmd">
      <code>{command}</code>
      <button type="button" class="onboard-copy-btn" onClick={copy}>
        {copied ? tr('onboard.copied') : tr('onboard.copy')}
      </button>
    </div>
  );
}

export function InstallStep({ language }: { language: string }) {
  const tr = useTexts(language);
  return (
    <>
      <h2>{tr('onboard.install.title')}</h2>
      <p class="settings-hint">{tr('onboard.install.intro')}</p>
      <p>{tr('onboard.install.step1')}</p>
      <CommandBox language={language} command={tr('guide.9router.1')} />
      <p>{tr('onboard.install.step2')}</p>
      <CommandBox language={language} command={tr('guide.9router.2')} />
      <p class="settings-hint">{tr('onboard.install.step3')}</p>
    </>
  );
}

export interface ConnectStepProps {
  working: Config;
  patch: Patch;
  health: HealthResult | null;
  testError: string | null;
  onTest: () => Promise<TestOutcome>;
}

export function ConnectStep({ working, patch, health, testError, onTest }: ConnectStepProps) {
  const tr = useTexts(working.language);
  return (
    <>
      <h2>{tr('onboard.connect.title')}</h2>
      <p class="settings-hint">{tr('onboard.connect.intro')}</p>
      <AiConnectionBlock working={working} patch={patch} health={health} onTest={onTest} showGuide />
      {testError !== null && (
        <p class="settings-err" role="alert">
          <bdi dir="auto">{testError}</bdi>
        </p>
      )}
    </>
  );
}

export interface PermissionStepProps {
  working: Config;
  patch: Patch;
  granted: boolean;
  onRecheck: () => void;
  onSkip: () => void;
}

export function PermissionStep({ working, patch, granted, onRecheck, onSkip }: PermissionStepProps) {
  const tr = useTexts(working.language);
  return (
    <>
      <h2>{tr('onboard.permission.title')}</h2>
      <p class="settings-hint">{tr('onboard.permission.why')}</p>
      {granted ? (
        <>
          {/* Said before the step moves on by itself. */}
          <ShownAlert class="onboard-permission-status granted" text={tr('onboard.permission.granted')} />
          <WhatsAppNameBlock
            language={working.language}
            value={working.whatsappSelfName}
            onChange={(name) => patch('whatsappSelfName', name)}
          />
        </>
      ) : (
        <>
          <div class="settings-actions">
            <button type="button" onClick={() => invoke('open_accessibility_settings').catch(() => undefined)}>
              {tr('onboard.permission.openBtn')}
            </button>
            <button type="button" onClick={onRecheck}>
              {tr('onboard.permission.recheck')}
            </button>
          </div>
          <p class="onboard-permission-status">{tr('onboard.permission.checking')}</p>
          <button type="button" class="onboard-skip" onClick={onSkip}>
            {tr('onboard.permission.skip')}
          </button>
        </>
      )}
    </>
  );
}

export function ReminderStep({ working, patch }: { working: Config; patch: Patch }) {
  const tr = useTexts(working.language);
  // Not checked when the step is shown: the warning follows a turning on in this step.
  const { allowed, setEnabled, setTime } = useReminderSwitch(working, patch, false);
  const { enabled, time } = working.reminder;
  return (
    <>
      <h2>{tr('onboard.reminder.title')}</h2>
      <p class="settings-hint">{tr('onboard.reminder.body')}</p>
      <SwitchRow label={tr('onboard.reminder.enableToggle')} checked={enabled} onChange={setEnabled} />
      <FieldRow
        label={tr('set.reminderTime')}
        control={(id) => (
          <input id={id} type="time" value={time} disabled={!enabled} onInput={(e) => setTime(e.currentTarget.value)} />
        )}
      />
      <div class="onboard-presets">
        {k_reminder_presets.map((p) => (
          <button type="button" key={p.key} disabled={!enabled} onClick={() => setTime(p.time)}>
            {tr(p.key)}
          </button>
        ))}
      </div>
      {enabled && allowed === false && (
        <p class="note err">
          {'⚠️ '}
          {tr('set.reminderNotifOff')}
        </p>
      )}
      <p class="settings-hint">{tr('onboard.reminder.adjustHint')}</p>
    </>
  );
}
