import { useCallback, useRef, useState } from 'preact/hooks';
import type { Config } from '../foundation/settings';
import type { Patch } from './settings-types';

// A page's working copy of the settings record. `current()` reads it between renders (for
// answers that arrive later); `onPatch` adds the page's own patch rule.
export function useWorkingCopy(initial: () => Config, onPatch: (key: keyof Config, value: unknown) => void) {
  const [working, setWorkingState] = useState<Config>(initial);
  const ref = useRef(working);
  const setWorking = useCallback((c: Config) => {
    ref.current = c;
    setWorkingState(c);
  }, []);
  const patch: Patch = useCallback(
    (key, value) => {
      ref.current = { ...ref.current, [key]: value };
      setWorkingState(ref.current);
      onPatch(key, value);
    },
    [onPatch],
  );
  const current = useCallback(() => ref.current, []);
  return { working, current, setWorking, patch };
}
