// The pieces of one streamed answer reach the screen through here: gathered into one text,
// and set at most once per animation frame however many pieces arrive.
export class StreamedText {
  text = '';
  #pending = false;
  #closed = false;
  #requestFrame: (callback: () => void) => void;
  #show: (text: string) => void;

  constructor(requestFrame: (callback: () => void) => void, show: (text: string) => void) {
    this.#requestFrame = requestFrame;
    this.#show = show;
  }

  add(piece: string): void {
    this.text += piece;
    if (this.#pending) return;
    this.#pending = true;
    this.#requestFrame(() => {
      this.#pending = false;
      if (!this.#closed) this.#show(this.text);
    });
  }

  // After the answer: a frame still due sets nothing, the caller sets the final text itself.
  close(): void {
    this.#closed = true;
  }
}
