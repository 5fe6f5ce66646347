// Where the popup keeps the keyboard focus: the draft tabs, and the control a user takes next
// when the one they were on went away or was disabled.
import { draftTabId } from '../components/output-pane';
export { focusLost } from '../foundation/focus';
import { k_actions, leftOptions, type RunAction } from './popup-action-table';
import type { PopupState } from './popup-state';
import type { FocusSpot } from './popup-types';

export type { FocusSpot } from './popup-types';

// The index of the draft tab `el` is, or null.
export function draftTabIndex(el: Element | null): number | null {
  const m = el ? /^draft-tab-([0-2])$/.exec(el.id) : null;
  return m ? Number(m[1]) : null;
}

export function focusDraftTab(doc: Document, index: number): void {
  doc.getElementById(draftTabId(index))?.focus();
}

const k_selectors: Record<Exclude<FocusSpot, 'draft-tab' | 'chip'>, string> = {
  picker: '.picker-btn',
  draft: '.draft-btn',
  send: '.instruction .btn',
  read: '.read-btn',
  stop: '.run-btn',
  settings: '.popup-top .icon-btn',
  continue: '.confirm .btn',
  analysis: '.analysis-wrap',
  output: '.output-wrap',
  status: '.spoken-status',
};

function spotElement(doc: Document, spot: FocusSpot, at: At): HTMLElement | null {
  if (spot === 'draft-tab') return doc.getElementById(draftTabId(at.selectedTab));
  if (spot === 'chip')
    return at.lastRun === null
      ? null
      : doc.querySelector<HTMLElement>(`.action-chips .chip-btn[data-action="${at.lastRun}"]`);
  return doc.querySelector<HTMLElement>(k_selectors[spot]);
}

// Puts the focus on the first of `spots` that can take it; false when none could.
export function focusFirst(doc: Document, spots: readonly FocusSpot[], at: At): boolean {
  for (const spot of spots) {
    const el = spotElement(doc, spot, at);
    if (!el || (el as HTMLButtonElement).disabled) continue;
    // The panel keeps its own scrolling (it follows a run's output): the focus moves without it.
    el.focus({ preventScroll: true });
    if (doc.activeElement === el) return true;
  }
  return false;
}

// What a spot's element depends on: the draft tab shown, the chip of the run on screen.
type At = Pick<PopupState, 'selectedTab' | 'lastRun'>;

type Shown = Pick<
  PopupState,
  'busy' | 'reading' | 'streamTarget' | 'lastRun' | 'draftOptions' | 'confirmation' | 'activeChip'
>;

// Where the focus goes when a run of `ran` has ended: the drafts once they are there, else the
// action that started the run (Draft after the evaluation, which nothing but a read started).
export function afterRun(s: Shown, ran: RunAction): FocusSpot[] {
  const tabs: FocusSpot[] = leftOptions(s.lastRun) && s.draftOptions ? ['draft-tab'] : [];
  return [...tabs, k_actions[ran].focus, ...resting(s, false)];
}

// Where a lost focus goes at any other moment. While a read or a run goes on, the focus waits on
// what it will show, not on Stop: a second press of the control that started it, meant as the
// first one again, must not undo it.
export function resting(s: Shown, picker: boolean): FocusSpot[] {
  if (s.confirmation) return ['continue'];
  // What a read or run says is where the focus waits first: a screen reader speaks it there.
  if (s.busy) return ['status', s.streamTarget === 'output' ? 'output' : 'analysis', 'stop'];
  if (s.reading) return ['status', 'analysis'];
  const spots: FocusSpot[] = picker ? ['picker'] : [];
  if (leftOptions(s.lastRun) && s.draftOptions) spots.push('draft-tab');
  return [...spots, 'draft', 'read', 'settings'];
}

// Puts the focus on the note that came when nothing ran (the result of Insert, say), where the
// focus would otherwise stay put: the desktop's screen reader speaks a control only when the
// focus comes to it, and a new element each time (the note's region is drawn anew per text).
export function focusNote(doc: Document): void {
  doc.querySelector<HTMLElement>('.note-section[tabindex]')?.focus({ preventScroll: true });
}
