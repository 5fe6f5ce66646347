// The main window: the onboarding wizard until the settings say onboarded, then the popup view.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { emit, invoke, listen } from '../bridge';
import { platform } from '../foundation/platform';
import { configProblem, defaultConfig, loadConfig, type Config, type FileProblem } from '../foundation/settings';
import { applyTheme } from '../foundation/theme';
import { ConfigNote } from './config-note';
import { OnboardingWizard } from './onboarding';
import { PopupView } from './popup';
import { failureText } from './settings-types';
import '../styles/settings.css';

export function MainRoot() {
  const [record, setRecordState] = useState<Config | null>(null);
  const recordRef = useRef<Config | null>(null);
  const [platformKnown, setPlatformKnown] = useState(platform.answered());
  const [finishError, setFinishError] = useState<string | null>(null);
  const [unreadable, setUnreadable] = useState<FileProblem | null>(null);
  const alive = useRef(true);

  const setRecord = useCallback((c: Config) => {
    recordRef.current = c;
    setRecordState(c);
  }, []);

  const load = useCallback(
    () =>
      Promise.all([loadConfig(), configProblem()]).then(
        ([c, problem]) => {
          if (!alive.current) return;
          setUnreadable(problem);
          // A file that turned unreadable while the popup is in use reads as the defaults; the
          // popup stays, with the note, instead of a wizard over the defaults.
          if (problem !== null && recordRef.current?.onboarded) return;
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
  const note = <ConfigNote problem={unreadable} language={record.language} />;
  if (record.onboarded) {
    return (
      <>
        {note}
        <PopupView />
      </>
    );
  }
  return (
    <>
      {note}
      <OnboardingWizard initial={record} onFinish={(w) => void finish(w)} />
      {finishError !== null && (
        <p class="settings-err onboard-finish-err" role="alert">
          {finishError}
        </p>
      )}
    </>
  );
}
