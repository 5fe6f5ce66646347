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
