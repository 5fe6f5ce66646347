// The settings window: edits a working copy of the whole settings record and writes it back only
// on Done, Reset to defaults or Open reminders. Hotkeys are registered the moment they are
// captured; theme and language show at once from the working copy.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { hideWindow, invoke, listen } from '../bridge';
import { ConfirmDialog, useModalConfirmation } from '../components/confirm-dialog';
import { Said, useSaying } from '../components/said';
import { useEscapeCloses } from '../foundation/escape';
import { focusFirstControl, focusLost } from '../foundation/focus';
import { languageOptions } from '../foundation/languages';
import { applyPageLanguage } from '../foundation/page-language';
import {
  configProblem,
  defaultConfig,
  loadConfig,
  saveConfig,
  type Config,
  type FileProblem,
  type Hotkey,
  type Theme,
} from '../foundation/settings';
import { applyTheme } from '../foundation/theme';
import { useTexts } from '../texts/context';
import { AiConnectionBlock, testConnection } from './ai-connection';
import { FieldRow } from './field-row';
import { ConfigNote } from './config-note';
import { HotkeyCaptureButton } from './hotkey-capture';
import { ReminderSection } from './reminder-section';
import { failureText, type HealthResult } from './settings-types';
import { useWorkingCopy } from './working-copy';
import { SwitchRow } from './switch-row';
import { WhatsAppNameBlock } from './whatsapp-name';
import '../styles/settings.css';
import type { TextKey } from '../texts';

const k_themes: readonly { value: Theme; key: TextKey }[] = [
  { value: 'system', key: 'set.theme.system' },
  { value: 'light', key: 'set.theme.light' },
  { value: 'dark', key: 'set.theme.dark' },
];

export async function closeWithoutSaving(): Promise<void> {
  try {
    const stored = await loadConfig();
    await Promise.allSettled([
      invoke('rebind_hotkey', { hotkey: stored.hotkey }),
      invoke('rebind_reminder_hotkey', { hotkey: stored.reminderHotkey }),
    ]);
  } catch {
    // Without the stored record the registered hotkeys stay as they are.
  }
  await hideWindow().catch(() => undefined);
}

export function SettingsView() {
  const [health, setHealth] = useState<HealthResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [unreadable, setUnreadable] = useState<FileProblem | null>(null);
  const page = useRef<HTMLElement>(null);
  const onPatch = useCallback((key: keyof Config, value: unknown) => {
    if (key === 'endpoint' || key === 'backend') setHealth(null);
    if (key === 'theme') applyTheme(value as string);
    // The texts change at once, and a screen reader reads them in their language.
    if (key === 'language') applyPageLanguage(value as string);
  }, []);
  const { working, current, setWorking, patch } = useWorkingCopy(defaultConfig, onPatch);
  const tr = useTexts(working.language);

  useEffect(() => {
    let alive = true;
    // A reload drops unsaved edits; it keeps the health result and the error line.
    const recheck = () => void configProblem().then((problem) => alive && setUnreadable(problem));
    const load = () =>
      loadConfig().then(
        (c) => {
          if (!alive) return;
          setWorking(c);
          applyTheme(c.theme);
          setLoaded(true);
          recheck();
        },
        (e: unknown) => {
          if (!alive) return;
          setError(failureText(e));
          setLoaded(true);
        },
      );
    load();
    // Each show puts the focus on the first control, once, before the record is read again.
    const shown = () => {
      focusFirstControl(page.current);
      void load();
    };
    const unlisten = [listen('settings-shown', shown), listen('config-changed', recheck)];
    return () => {
      alive = false;
      for (const u of unlisten) u.then((f) => f()).catch(() => undefined);
    };
  }, [setWorking]);

  // The page drawn for the first time: the focus goes to its first control.
  useLayoutEffect(() => {
    if (loaded) focusFirstControl(page.current);
  }, [loaded]);

  // Nothing is stored, and the hotkeys captured since the last save give way to the stored ones.
  useEscapeCloses(closeWithoutSaving);

  const onCaptureHotkey = useCallback((h: Hotkey) => patch('hotkey', h), [patch]);
  const onCaptureReminderHotkey = useCallback((h: Hotkey) => patch('reminderHotkey', h), [patch]);

  // A refusal is said at Done, where the user is.
  const saved = useSaying();
  const done = async () => {
    setError(null);
    const record = { ...current(), onboarded: true };
    try {
      await saveConfig(record);
      setWorking(record);
      await hideWindow();
    } catch (e) {
      setError(failureText(e));
      saved.say(failureText(e));
    }
  };

  // The page is drawn anew in a new language (the desktop's screen reader keeps the names it
  // first read); the language list that made the change keeps the focus.
  useLayoutEffect(() => {
    if (focusLost(document)) page.current?.querySelector<HTMLElement>('.settings-language')?.focus();
  }, [working.language]);

  // Reset wipes every setting, so it asks first.
  const [askReset, setAskReset] = useState(false);
  const cancelReset = useCallback(() => setAskReset(false), []);
  useModalConfirmation(askReset, cancelReset);

  const reset = async () => {
    setAskReset(false);
    const defaults = defaultConfig();
    try {
      await saveConfig(defaults);
      await hideWindow();
    } catch (e) {
      setError(failureText(e));
      return;
    }
    // Brings the main window up, whose root now shows the onboarding wizard.
    invoke('open_onboarding').catch(() => undefined);
    setWorking(defaults);
    setHealth(null);
    setError(null);
    applyTheme(defaults.theme);
  };

  const openReminders = async () => {
    setError(null);
    try {
      await saveConfig(current());
      await invoke('open_reminder');
    } catch (e) {
      setError(failureText(e));
    }
  };

  if (!loaded) return <main class="settings" />;

  return (
    <main class="settings" ref={page}>
      <div class="settings-body" key={working.language} {...(askReset ? { inert: true } : {})}>
        <h1>{tr('set.title')}</h1>
        <ConfigNote problem={unreadable} language={working.language} />
        <AiConnectionBlock
          working={working}
          patch={patch}
          health={health}
          showGuide
          onTest={() => testConnection({ current, patch, setHealth, setError })}
        />
        <section>
          <h2 class="settings-label">{tr('set.general')}</h2>
          <HotkeyCaptureButton
            language={working.language}
            labelKey="set.hotkey"
            hotkey={working.hotkey}
            command="rebind_hotkey"
            setError={setError}
            onCapture={onCaptureHotkey}
          />
          <HotkeyCaptureButton
            language={working.language}
            labelKey="set.reminderHotkey"
            hotkey={working.reminderHotkey}
            command="rebind_reminder_hotkey"
            setError={setError}
            onCapture={onCaptureReminderHotkey}
          />
          <SwitchRow
            label={tr('set.launchAtLogin')}
            checked={working.launchAtLogin}
            onChange={(on) => patch('launchAtLogin', on)}
          />
          <FieldRow
            label={tr('set.language')}
            control={(id) => (
              <select
                id={id}
                class="settings-language"
                value={working.language}
                onChange={(e) => patch('language', e.currentTarget.value)}
              >
                <option value="auto">{tr('lang.auto')}</option>
                {languageOptions().map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
            )}
          />
          <FieldRow
            label={tr('set.theme')}
            control={(id) => (
              <select id={id} value={working.theme} onChange={(e) => patch('theme', e.currentTarget.value as Theme)}>
                {k_themes.map((th) => (
                  <option key={th.value} value={th.value}>
                    {tr(th.key)}
                  </option>
                ))}
              </select>
            )}
          />
        </section>
        <section>
          <h2 class="settings-label">{tr('set.whatsapp')}</h2>
          <WhatsAppNameBlock
            language={working.language}
            value={working.whatsappSelfName}
            onChange={(name) => patch('whatsappSelfName', name)}
          />
        </section>
        <ReminderSection working={working} patch={patch} onOpenReminders={() => void openReminders()} />
        {error !== null && (
          <p class="settings-err" role="alert">
            <bdi dir="auto">{error}</bdi>
            {health !== null && !health.connected && ` ${tr('set.installHelp')}`}
          </p>
        )}
        <div class="settings-actions">
          <button type="button" class="settings-reset-btn" onClick={() => setAskReset(true)}>
            {tr('reset.button')}
          </button>
          <button type="button" key={saved.key('done')} {...saved.at()} onClick={() => void done()}>
            {tr('set.done')}
          </button>
          <Said saying={saved} region={false} />
        </div>
      </div>
      {askReset && (
        <ConfirmDialog
          text={tr('reset.confirm')}
          confirm={tr('reset.button')}
          cancel={tr('warn.cancel')}
          onConfirm={() => void reset()}
          onCancel={cancelReset}
        />
      )}
    </main>
  );
}
