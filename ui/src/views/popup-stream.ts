import { RowStream, SummaryStream, TextBlocks } from '../render/stream-text';
import { k_actions, type RunAction } from './popup-action-table';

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

// A run's answer in the form its pane reads while it streams: each piece is read once, as it
// comes. A draft's stream is not shown, so it keeps none.
export type LiveAnswer =
  | { kind: 'rows'; rows: RowStream }
  | { kind: 'summary'; summary: SummaryStream }
  | { kind: 'text'; text: TextBlocks }
  | { kind: 'hidden' };

export function liveAnswer(action: RunAction): LiveAnswer {
  switch (k_actions[action].stream) {
    case 'rows':
      return { kind: 'rows', rows: new RowStream() };
    case 'summary':
      return { kind: 'summary', summary: new SummaryStream() };
    case 'text':
      return { kind: 'text', text: new TextBlocks() };
    case 'hidden':
      return { kind: 'hidden' };
  }
}

export function addPiece(live: LiveAnswer, piece: string): void {
  if (live.kind === 'rows') live.rows.add(piece);
  else if (live.kind === 'summary') live.summary.add(piece);
  else if (live.kind === 'text') live.text.append(piece);
}
