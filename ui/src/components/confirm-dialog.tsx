import { useEffect, useId, useRef } from 'preact/hooks';
import '../styles/confirm.css';

// A question answered before an action goes ahead: the first button goes ahead, the last one
// backs out.
export function ConfirmDialog(props: {
  text: string;
  confirm: string;
  cancel: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const textId = useId();
  return (
    <div class="confirm" role="alertdialog" aria-modal="true" aria-labelledby={textId}>
      <div id={textId}>{props.text}</div>
      <div class="confirm-buttons">
        <button type="button" class="btn accent" onClick={props.onConfirm}>
          {props.confirm}
        </button>
        <button type="button" class="btn" onClick={props.onCancel}>
          {props.cancel}
        </button>
      </div>
    </div>
  );
}

// Tab and Shift+Tab go round the open confirmation's buttons, as in a modal dialog; true when the
// key was taken.
export function keepTabInDialog(doc: Document, back: boolean): boolean {
  const buttons = [...doc.querySelectorAll<HTMLElement>('.confirm button')];
  if (buttons.length === 0) return false;
  const at = buttons.indexOf(doc.activeElement as HTMLElement);
  const next = at < 0 ? 0 : (at + (back ? -1 : 1) + buttons.length) % buttons.length;
  buttons[next].focus();
  return true;
}

// While a confirmation is open it holds the keys: it takes the focus, Escape backs out (and
// closes no window), Tab stays in it; once answered the focus goes back where it was.
export function useModalConfirmation(open: boolean, cancel: () => void): void {
  const opener = useRef<HTMLElement | null>(null);
  // Taken as it opens, before the page behind goes inert and lets go of the focus.
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) opener.current = document.activeElement as HTMLElement | null;
  wasOpen.current = open;
  useEffect(() => {
    if (!open) return;
    document.querySelector<HTMLElement>('.confirm button')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopImmediatePropagation();
        cancel();
      } else if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey && keepTabInDialog(document, e.shiftKey)) {
        e.preventDefault();
      }
    };
    // Taken before the window's own Escape handler.
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (opener.current?.isConnected) opener.current.focus();
    };
  }, [open, cancel]);
}
