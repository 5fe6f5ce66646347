import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { focusLost } from '../foundation/focus';
import { hostKind } from '../foundation/host';

// The one way a view says a result (a test's outcome, a refusal, what Copy did). Shown where it
// shows, and heard:
// - by a standard screen reader, from a polite live region;
// - by the desktop host's screen reader, which speaks only the control that takes the focus, by
//   its name and its description as it first read them. There the control the result is at
//   (`at`) is a new element, described by the result, which takes the focus again if the user
//   was on it: a text field keeps its caret, so typing goes on. If the user was elsewhere, or
//   the control went, a region named by the result takes the focus in its place.
// Each `say` is heard, the same text again too; `say('')` leaves no stale description behind.
export interface Saying {
  text: string;
  say: (text: string) => void;
  // The control's key: a new element for each result.
  key: (base?: string) => string;
  // Spread on the control the result is at (`name` tells several apart).
  at: (name?: string) => { 'aria-describedby'?: string; 'data-said': string };
}

interface Said {
  text: string;
  n: number;
  // The control the focus was on when the result came ('' if none of the saying's; null if
  // elsewhere), and the caret of a text field there.
  wasAt: string | null;
  caret: [number | null, number | null] | null;
}

const k_typing = 'input:not([type]), input[type="text"], input[type="search"], textarea';

export function useSaying(): Saying {
  const id = useId();
  const [said, setSaid] = useState<Said>({ text: '', n: 0, wasAt: null, caret: null });
  const say = useRef((text: string) => {
    const el = document.activeElement as HTMLInputElement | null;
    const on = el?.getAttribute('data-said') ?? '';
    // A lost focus (the control was disabled while it worked) counts as on the saying.
    const wasAt = on.startsWith(`${id}:`) ? on : focusLost(document) ? '' : null;
    const caret =
      wasAt && el?.matches(k_typing) ? ([el.selectionStart, el.selectionEnd] as [number | null, number | null]) : null;
    setSaid((s) => ({ text, n: s.n + 1, wasAt, caret }));
  }).current;
  const saying: Saying & { said: Said; id: string } = {
    text: said.text,
    say,
    key: (base = '') => `${base}|said${said.n}`,
    at: (name = '') => ({
      'data-said': `${id}:${name}`,
      ...(said.text !== '' && { 'aria-describedby': `${id}-text` }),
    }),
    said,
    id,
  };
  return saying;
}

// Drawn once per saying, where its result shows (`shown`, the words on screen; the text said
// is the saying's own). `region` says whether the desktop host's reader may hear it in a region
// that takes the focus when the user is not on the control.
export function Said({
  saying,
  shown,
  region = true,
  desktop = hostKind() === 'desktop',
}: {
  saying: Saying;
  shown?: preact.ComponentChildren;
  region?: boolean;
  desktop?: boolean;
}) {
  const { said, id } = saying as Saying & { said: Said; id: string };
  const regionRef = useRef<HTMLDivElement>(null);
  const placed = useRef(0);
  useLayoutEffect(() => {
    if (said.n === placed.current) return;
    placed.current = said.n;
    if (!desktop) return;
    const doc = document;
    const control =
      said.wasAt === null
        ? null
        : doc.querySelector<HTMLInputElement>(
            said.wasAt === '' ? `[data-said^="${id}:"]` : `[data-said="${said.wasAt}"]`,
          );
    // A lost focus goes to the region first, where there is one.
    if (control !== null && !(said.wasAt === '' && regionRef.current !== null)) {
      if (doc.activeElement === control) return;
      control.focus();
      if (said.caret !== null) control.setSelectionRange(said.caret[0], said.caret[1]);
      return;
    }
    if (said.text === '' || regionRef.current === null) return;
    // The user typing elsewhere keeps the field.
    if (!focusLost(doc) && (doc.activeElement as Element).matches(k_typing)) return;
    regionRef.current.focus();
  });
  // Heard from the region only when no control of the saying had the focus.
  const inRegion = desktop && region && said.text !== '' && (said.wasAt === null || said.wasAt === '');
  return (
    <>
      <span class="sr-only" id={`${id}-text`} aria-hidden="true">
        {said.text}
      </span>
      {!desktop && (
        <span class="sr-only said-live" role="status">
          {said.text !== '' && <span key={said.n}>{said.text}</span>}
        </span>
      )}
      {inRegion ? (
        <div key={said.n} ref={regionRef} class="said-region" role="region" tabIndex={-1} aria-label={said.text}>
          {shown}
        </div>
      ) : (
        shown
      )}
    </>
  );
}
