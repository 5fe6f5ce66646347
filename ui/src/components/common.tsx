import { k_cursor } from '../render/signs';

// The accent cursor at the end of text that is still streaming.
export function Cursor() {
  return (
    <span class="cursor" aria-hidden="true">
      {k_cursor}
    </span>
  );
}

// A waiting label that pulses (held still when the system asks for reduced motion).
export function Pulse({ label }: { label: string }) {
  return <div class="pulse">{label}</div>;
}

export function PaneTitle({ label }: { label: string }) {
  return <h3 class="pane-title">{label}</h3>;
}

// Keys shown as their symbols and spoken as their names (speech drops the symbols).
export function KeyCombo({ shown, spoken }: { shown: string; spoken: string }) {
  return (
    <>
      <span aria-hidden="true">{shown}</span>
      <span class="sr-only">{spoken}</span>
    </>
  );
}
