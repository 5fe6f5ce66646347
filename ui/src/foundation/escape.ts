import { useEffect } from 'preact/hooks';

// Escape closes a window as its close button does; a control that takes Escape for itself (a
// hotkey capture) marks the key as handled first.
export function useEscapeCloses(close: () => unknown): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      void close();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [close]);
}
