// The pieces of one streamed answer reach the screen through here, gathered into one text.
// A piece that finds no frame update waiting is set at once: the first text after a pause, or
// after the last frame's update, shows without waiting up to a frame for it. The pieces that
// follow it before the next animation frame are set together by that frame. However many
// pieces arrive, the text is set at most twice a frame and painted once.
export class StreamedText {
  text = '';
  #framePending = false;
  #unshown = false;
  #closed = false;
  #requestFrame: (callback: () => void) => void;
  #show: (text: string) => void;

  constructor(requestFrame: (callback: () => void) => void, show: (text: string) => void) {
    this.#requestFrame = requestFrame;
    this.#show = show;
  }

  add(piece: string): void {
    this.text += piece;
    if (this.#closed) return;
    if (this.#framePending) {
      this.#unshown = true;
      return;
    }
    this.#show(this.text);
    this.#framePending = true;
    this.#requestFrame(() => this.#onFrame());
  }

  #onFrame(): void {
    this.#framePending = false;
    if (!this.#unshown || this.#closed) return;
    this.#unshown = false;
    this.#show(this.text);
  }

  // After the answer: a frame still due sets nothing, the caller sets the final text itself.
  close(): void {
    this.#closed = true;
  }
}
