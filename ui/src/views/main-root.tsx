// The main window: the onboarding wizard until the settings say onboarded, then the popup view.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { emit, invoke, listen } from '../bridge';
import { platform } from '../foundation/platform';
import { defaultConfig, loadConfig, type Config } from '../foundation/settings';
import { applyTheme } from '../foundation/theme';
import { OnboardingWizard } from './onboarding';
import { PopupView } from './popup';
import { failureText } from './settings-types';
import '../styles/settings.css';

export function MainRoot() {
  const [record, setRecordState] = useState<Config | null>(null);
  const recordRef = useRef<Config | null>(null);
  const [platformKnown, setPlatformKnown] = useState(platform.answered());
  const [finishError, setFinishError] = useState<string | null>(null);
  const alive = useRef(true);

  const setRecord = useCallback((c: Config) => {
    recordRef.current = c;
    setRecordState(c);
  }, []);

  const load = useCallback(
    () =>
      loadConfig().then(
        (c) => {
          if (!alive.current) return;
          setRecord(c);
          applyTheme(c.theme);
        },
        () => {
          // Keep what we have; with nothing yet, the defaults (which say not onboarded).
          if (!alive.current || recordRef.current !== null) return;
          const defaults = defaultConfig();
          setRecord(defaults);
          applyTheme(defaults.theme);
        },
      ),
    [setRecord],
  );

  useEffect(() => {
    alive.current = true;
    platform.isWindows().then(() => alive.current && setPlatformKnown(true));
    void load();
    const unlisten = [listen('popup-shown', () => void load()), listen('config-changed', () => void load())];
    return () => {
      alive.current = false;
      for (const u of unlisten) u.then((f) => f()).catch(() => undefined);
    };
  }, [load]);

  const finish = async (working: Config) => {
    setFinishError(null);
    const stored = { ...working, onboarded: true };
    try {
      await invoke('save_config', { config: stored });
    } catch (e) {
      if (alive.current) setFinishError(failureText(e));
      return;
    }
    if (alive.current) setRecord(stored);
    try {
      await emit('config-changed');
    } catch {
      return;
    }
    invoke('close_reminder').catch(() => undefined);
  };

  if (record === null || !platformKnown) return <div class="settings" />;
  if (record.onboarded) return <PopupView />;
  return (
    <>
      <OnboardingWizard initial={record} onFinish={(w) => void finish(w)} />
      {finishError !== null && (
        <p class="settings-err onboard-finish-err" role="alert">
          {finishError}
        </p>
      )}
    </>
  );
}
