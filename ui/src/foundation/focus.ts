// Whether the keyboard focus was lost: it is on the page itself, or on a control that was
// removed or disabled under it.
export function focusLost(doc: Document): boolean {
  const el = doc.activeElement as HTMLElement | null;
  if (!el || el === doc.body || el === doc.documentElement || !el.isConnected) return true;
  return (el as HTMLButtonElement).disabled === true;
}

export const k_focusable = [
  'button:not(:disabled)',
  'input:not(:disabled)',
  'select:not(:disabled)',
  'textarea:not(:disabled)',
  'summary',
  'a[href]',
].join(', ');

// Puts the focus on the first control inside `root` (in document order); false when it has none.
export function focusFirstControl(root: ParentNode | null | undefined): boolean {
  const first = root?.querySelector<HTMLElement>(k_focusable);
  first?.focus();
  return first !== null && first !== undefined;
}

// A second press this soon after the first is taken as part of it (a double press), not as a
// press of the control that took the first one's place.
export const k_double_press_ms = 300;

// The controls, and the regions made stops of their own (an empty list, a summary's sections).
function tabStops(doc: Document): HTMLElement[] {
  return [...doc.querySelectorAll<HTMLElement>(`${k_focusable}, [tabindex="0"]`)].filter(
    (el) => el.tabIndex >= 0 && el.closest('[inert], [hidden]') === null && el.getClientRects().length > 0,
  );
}

// Tab past the last control goes round to the first, and Shift+Tab past the first to the last:
// in the desktop host the focus would otherwise leave the page for the web view itself, a stop
// with no name. A key the page already took is left alone.
export function wrapTabAtEnds(doc: Document): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
    const stops = tabStops(doc);
    if (stops.length === 0) return;
    const at = stops.indexOf(doc.activeElement as HTMLElement);
    const edge = e.shiftKey ? 0 : stops.length - 1;
    if (at !== edge && at !== -1) return;
    if (at === -1 && !focusLost(doc)) return;
    e.preventDefault();
    stops[e.shiftKey ? stops.length - 1 : 0].focus();
  };
  // On the window: the page's own key handlers, on the document, have had the key first.
  const win = doc.defaultView;
  win?.addEventListener('keydown', onKey);
  return () => win?.removeEventListener('keydown', onKey);
}

// When the window comes to the front, the control that holds the focus takes it again: the
// desktop's screen reader speaks a focus only in the active window, and the page placed it
// before. The desktop host says when, once the toolkit has put its own focus into the window,
// and the page process has said again the focus each of its other pages last had: the reader
// speaks the newest of them.
export function refocusOnShow(doc: Document): () => void {
  const win = doc.defaultView;
  const onActive = () => {
    const el = doc.activeElement as HTMLElement | null;
    if (!el || el === doc.body || el === doc.documentElement) return;
    // Let go and taken again in two tasks: the page process drops a focus it would say twice.
    // A key pressed in between is the control's: it takes the focus back at once, before the
    // key's text goes anywhere.
    let pending = true;
    const back = () => {
      if (!pending) return;
      pending = false;
      win?.removeEventListener('keydown', back, true);
      if (el.isConnected && focusLost(doc)) el.focus({ preventScroll: true });
    };
    // Queued before the blur: a control that looks a task after its blur whether the focus
    // left (a hotkey capture ends then) finds it back.
    setTimeout(back, 0);
    win?.addEventListener('keydown', back, true);
    el.blur();
  };
  win?.addEventListener('morvik-window-active', onActive);
  return () => win?.removeEventListener('morvik-window-active', onActive);
}
