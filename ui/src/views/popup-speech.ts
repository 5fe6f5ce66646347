// What the popup says to a screen reader, and where it keeps the keyboard focus as the phases
// of a read and a run go by.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { hostKind } from '../foundation/host';
import { k_actions, type RunAction } from './popup-action-table';
import { afterRun, focusFirst, focusLost, focusNote, resting, type FocusSpot } from './popup-focus';
import type { PopupState } from './popup-state';

// A run's start and end and its outcome, once each (the text changes only at those moments,
// never per streamed piece). A failure's note is an alert of its own; a run the user stopped is
// told as stopped, never as ready.
export function liveTextOf(
  s: PopupState,
  tr: (key: string) => string,
  stoppedEmpty: boolean,
  verdict: { verdict: { text: string } | null; checking: boolean },
): string {
  const spoken = (text: string) => text.replace(/^[^\p{L}\p{N}]+/u, '');
  if (s.reading) return spoken(tr('stage.reading'));
  if (s.busy) return spoken(tr(s.streamTarget === 'analysis' ? 'stage.evaluating' : 'stage.generating'));
  if (s.note !== null && s.note.kind !== 'info') return '';
  if (stoppedEmpty) return tr('out.stopped');
  const outcome = s.stopped
    ? 'live.stopped'
    : s.lastRun !== null && s.output.trim() !== ''
      ? k_actions[s.lastRun].done
      : s.evaluated && s.analysis.trim() !== ''
        ? k_actions.evaluate.done
        : null;
  if (outcome === null) return '';
  const judged = verdict.checking ? tr('out.checking') : (verdict.verdict?.text ?? '');
  return [tr(outcome), judged].filter((t) => t !== '').join('. ');
}

// `saidN` counts the texts said so far: each new one is a phase of its own.
// `drawn` changes when the whole view is drawn anew (another language).
export function usePopupFocus(s: PopupState, showPicker: boolean, saidN: number, drawn: string): void {
  // The focus never drops to the page. At each change of phase a lost focus, or one this view
  // placed and the user has not moved since, goes to the control a user takes next; a run that
  // ends hands it to what the run produced.
  const ran = useRef<RunAction | null>(null);
  const placed = useRef<Element | null>(null);
  const phase = [
    s.appear,
    s.busy,
    s.reading,
    s.draftOptions !== null,
    s.confirmation,
    showPicker,
    s.source,
    drawn,
  ].join();
  const lastPhase = useRef<string | null>(null);
  const lastConfirmation = useRef(false);
  const lastSaid = useRef(0);
  const wasReading = useRef(false);
  // The spot of the control the user was last on, of those drawn anew with each text.
  const held = useRef<FocusSpot | null>(null);
  useLayoutEffect(() => {
    const onFocus = (e: FocusEvent) => {
      held.current = e.target instanceof Element && e.target.matches('.instruction .btn') ? 'send' : null;
    };
    document.addEventListener('focusin', onFocus);
    return () => document.removeEventListener('focusin', onFocus);
  }, []);
  useLayoutEffect(() => {
    const ended = !s.busy ? ran.current : null;
    ran.current = s.busy ? (s.streamTarget === 'analysis' ? 'evaluate' : (s.lastRun ?? 'draft')) : null;
    const readEnded = wasReading.current && !s.reading;
    wasReading.current = s.reading;
    // Each new spoken text is a phase of its own: its status takes the focus from the last one.
    const now = `${phase}|${saidN}`;
    if (now === lastPhase.current) return;
    lastPhase.current = now;
    // A note that comes while nothing runs (the result of Insert) is heard where the focus is, or
    // where it lands: the desktop's screen reader reads a control only at its focus. One that
    // comes with a run's or a read's end is heard on the control the end hands the focus to, and
    // takes no focus from a control the user went to meanwhile (the instruction being typed).
    const sayNote =
      saidN !== lastSaid.current &&
      s.note !== null &&
      !s.busy &&
      !s.reading &&
      ended === null &&
      !readEnded &&
      hostKind() === 'desktop';
    lastSaid.current = saidN;
    const doc = document;
    const asked = s.confirmation && !lastConfirmation.current;
    lastConfirmation.current = s.confirmation;
    // A confirmation that opens takes the focus, as a dialog does. A run stopped from its Stop
    // hands the focus on too: that button now starts the run again.
    const onRunButton = ended !== null && doc.activeElement?.classList.contains('run-btn') === true;
    // A control drawn anew for a new text it is described by keeps the focus it had.
    if (ended === null && !asked && focusLost(doc) && held.current !== null && focusFirst(doc, [held.current], s)) {
      placed.current = doc.activeElement;
      return;
    }
    if (!asked && !onRunButton && !focusLost(doc) && doc.activeElement !== placed.current) {
      if (sayNote) focusNote(doc);
      return;
    }
    const spots = ended ? afterRun(s, ended) : resting(s, showPicker);
    const before = doc.activeElement;
    if (focusFirst(doc, spots, s)) placed.current = doc.activeElement;
    if (sayNote && doc.activeElement === before) focusNote(doc);
  });
}
