// Whether anybody can see this page: the document is not hidden and, in the desktop host, its
// window is shown (the host's window state; before the first one the page counts as shown).
// Timers, pollers and animations run only while it is, so a hidden window costs no wake-ups.
// A browser tab is seen whatever the web host's window state says, so there the document's
// visibility alone tells.
import { useEffect, useState } from 'preact/hooks';
import { onWindowState, windowState } from '../bridge';
import { hostKind } from './host';

export function pageShown(): boolean {
  if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return false;
  return hostKind() === 'web' || windowState()?.visible !== false;
}

// Calls `watcher` with the new answer each time `pageShown()` changes; returns the unwatch.
export function onPageShown(watcher: (shown: boolean) => void): () => void {
  let last = pageShown();
  const check = () => {
    const now = pageShown();
    if (now === last) return;
    last = now;
    watcher(now);
  };
  const unwatch = onWindowState(check);
  document.addEventListener('visibilitychange', check);
  return () => {
    unwatch();
    document.removeEventListener('visibilitychange', check);
  };
}

export function usePageShown(): boolean {
  const [shown, setShown] = useState(pageShown);
  useEffect(() => {
    setShown(pageShown());
    return onPageShown(setShown);
  }, []);
  return shown;
}

// Marks the document while hidden: the styles pause every animation then.
export function markHiddenPage(): () => void {
  const mark = (shown: boolean) => document.documentElement.classList.toggle('page-hidden', !shown);
  mark(pageShown());
  return onPageShown(mark);
}
