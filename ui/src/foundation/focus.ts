// Whether the keyboard focus was lost: it is on the page itself, or on a control that was
// removed or disabled under it.
export function focusLost(doc: Document): boolean {
  const el = doc.activeElement as HTMLElement | null;
  if (!el || el === doc.body || el === doc.documentElement || !el.isConnected) return true;
  return (el as HTMLButtonElement).disabled === true;
}

// A second press this soon after the first is taken as part of it (a double press), not as a
// press of the control that took the first one's place.
export const k_double_press_ms = 300;
