// Elements carrying `data-drag-region` move the undecorated window when the user drags them;
// presses on controls inside such an element stay with the control.
const k_controls = 'button, a, input, textarea, select';

// How far the pointer goes with the button held before a press becomes a drag. A click that
// only trembles stays a click: the window manager's move would outlive the button otherwise.
const k_drag_threshold_px = 4;

function startsDrag(target: EventTarget | null, button: number): boolean {
  if (button !== 0 || !(target instanceof Element)) return false;
  return target.closest(k_controls) === null && target.closest('[data-drag-region]') !== null;
}

// One press on its way to a window move: a primary press in a drag region arms it, and the
// first move past the threshold with the primary button still held is the one that asks.
class DragGesture {
  #from: { x: number; y: number } | null = null;

  press(e: MouseEvent): void {
    this.#from = startsDrag(e.target, e.button) ? { x: e.clientX, y: e.clientY } : null;
  }

  // True for the one move that should start the window's move.
  move(e: MouseEvent): boolean {
    const from = this.#from;
    if (from === null) return false;
    // The release went elsewhere (outside the page, say): this press is over.
    if ((e.buttons & 1) === 0) {
      this.#from = null;
      return false;
    }
    if (Math.max(Math.abs(e.clientX - from.x), Math.abs(e.clientY - from.y)) < k_drag_threshold_px) return false;
    this.#from = null;
    return true;
  }

  release(): void {
    this.#from = null;
  }
}

// Listens in the capture phase so a handler that stops a move or a release cannot leave a
// press armed.
export function watchDragGesture(onDrag: () => void, doc: Document = document): () => void {
  const gesture = new DragGesture();
  const onDown = (e: MouseEvent) => gesture.press(e);
  const onMove = (e: MouseEvent) => {
    if (gesture.move(e)) onDrag();
  };
  const onUp = () => gesture.release();
  doc.addEventListener('mousedown', onDown, true);
  doc.addEventListener('mousemove', onMove, true);
  doc.addEventListener('mouseup', onUp, true);
  return () => {
    doc.removeEventListener('mousedown', onDown, true);
    doc.removeEventListener('mousemove', onMove, true);
    doc.removeEventListener('mouseup', onUp, true);
  };
}

export function installDragRegions(startDragging: () => Promise<unknown>, doc: Document = document): () => void {
  return watchDragGesture(() => {
    startDragging().catch(() => {});
  }, doc);
}
