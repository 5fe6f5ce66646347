// Whether the keyboard focus was lost: it is on the page itself, or on a control that was
// removed or disabled under it.
export function focusLost(doc: Document): boolean {
  const el = doc.activeElement as HTMLElement | null;
  if (!el || el === doc.body || el === doc.documentElement || !el.isConnected) return true;
  return (el as HTMLButtonElement).disabled === true;
}
