// Elements carrying `data-drag-region` move the undecorated window when the user drags them;
// presses on controls inside such an element stay with the control.
const k_controls = 'button, a, input, textarea, select';

export function startsDrag(target: EventTarget | null, button: number): boolean {
  if (button !== 0 || !(target instanceof Element)) return false;
  return target.closest(k_controls) === null && target.closest('[data-drag-region]') !== null;
}

export function installDragRegions(startDragging: () => Promise<unknown>, doc: Document = document): () => void {
  const onDown = (e: MouseEvent) => {
    if (startsDrag(e.target, e.button)) startDragging().catch(() => {});
  };
  doc.addEventListener('mousedown', onDown);
  return () => doc.removeEventListener('mousedown', onDown);
}
