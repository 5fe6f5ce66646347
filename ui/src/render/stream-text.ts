// The model's answers read as they stream, piece by piece: each piece is read once, and the
// text is kept in blocks that never change once sealed, so showing a long answer costs only
// its newest block, never the whole text again.
import { markerState } from './markers';
import { analysisRowOf, k_summary_labels, summaryLabelOf, type Row } from './parsers';

// A block is sealed at the first line feed past this many characters (one that ends a line
// of text, not a blank one)...
export const k_block_chars = 2048;
// ...or, in a line longer than this, after its last blank before it (at it when it has none).
export const k_block_max_chars = 8192;

const k_feed = 10;

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

// Where the block that begins `open` ends and the next begins, or null while that is not yet
// known. Decided by the first `k_block_max_chars` characters alone, so a text cut into
// blocks as it streams is cut where the whole text would be.
function cutOf(open: string, from: number): { end: number; next: number } | null {
  for (
    let p = open.indexOf('\n', Math.max(from, k_block_chars));
    p !== -1 && p < k_block_max_chars;
    p = open.indexOf('\n', p + 1)
  ) {
    // The line feed is the seam between two blocks: a block never ends in a line feed, which
    // would show no line of its own.
    if (open.charCodeAt(p - 1) !== k_feed) return { end: p, next: p + 1 };
  }
  if (open.length < k_block_max_chars) return null;
  const blank = open.lastIndexOf(' ', k_block_max_chars - 1);
  let end = blank > 0 ? blank + 1 : k_block_max_chars;
  if (isHighSurrogate(open.charCodeAt(end - 1))) end -= 1;
  return { end, next: end };
}

// A text in blocks: `sealed` never changes, `open` is the newest block.
export class TextBlocks {
  readonly sealed: string[] = [];
  open = '';
  #text = '';
  #scanned = 0; // how much of `open` was searched for a cut

  append(piece: string): void {
    if (piece === '') return;
    this.#text += piece;
    this.open += piece;
    for (;;) {
      const cut = cutOf(this.open, this.#scanned);
      if (cut === null) break;
      this.sealed.push(this.open.slice(0, cut.end));
      this.open = this.open.slice(cut.next);
      this.#scanned = 0;
    }
    this.#scanned = Math.max(0, this.open.length - 1);
  }

  get text(): string {
    return this.#text;
  }

  isEmpty(): boolean {
    return this.#text === '';
  }

  // Every block, the open one last.
  all(): string[] {
    return [...this.sealed, this.open];
  }

  static of(text: string): TextBlocks {
    const blocks = new TextBlocks();
    blocks.append(text);
    return blocks;
  }
}

export interface LiveSection {
  label: string;
  body: TextBlocks;
}

// The summary's sections as they stream, read as `parseSummary` reads the whole text: a label
// line opens a section, other lines join the open one, and each body is trimmed. A line is
// shown once it is known whether it is a label (its first characters, or its end).
export class SummaryStream {
  readonly sections: LiveSection[] = [];
  #line = ''; // the current line while it is not known whether it is a label
  #mode: 'undecided' | 'body' | 'label-rest' = 'undecided';
  #started = false; // the open body has text that is not blank
  #blanks = ''; // blanks after the open body's text, held until text follows them

  add(piece: string): void {
    let from = 0;
    while (from < piece.length) {
      const feed = piece.indexOf('\n', from);
      const part = feed === -1 ? piece.slice(from) : piece.slice(from, feed);
      this.#take(part);
      if (feed === -1) return;
      this.#endLine();
      from = feed + 1;
    }
  }

  // The end of the text: its last line is a line.
  finish(): void {
    this.#endLine();
  }

  #take(part: string): void {
    if (this.#mode !== 'undecided') {
      this.#feed(part);
      return;
    }
    this.#line += part;
    if (markerState(this.#line.trimStart(), k_summary_labels) !== 'open') this.#decide();
  }

  #endLine(): void {
    if (this.#mode === 'undecided') this.#decide();
    // A label's text is trimmed at its line's end too.
    if (this.#mode === 'label-rest') this.#blanks = '';
    this.#mode = 'undecided';
    this.#line = '';
  }

  #decide(): void {
    const line = this.#line;
    this.#line = '';
    const hit = summaryLabelOf(line);
    if (hit) {
      this.sections.push({ label: hit.label, body: new TextBlocks() });
      this.#started = false;
      this.#blanks = '';
      this.#mode = 'label-rest';
      this.#feed(hit.rest);
      return;
    }
    this.#mode = 'body';
    if (this.sections.length > 0) {
      this.#feed('\n');
      this.#feed(line);
    } else if (line.trim() !== '') {
      this.sections.push({ label: '', body: new TextBlocks() });
      this.#started = false;
      this.#blanks = '';
      this.#feed(line);
    }
  }

  // Text for the open body: blanks at its start are dropped, blanks at its end held back.
  #feed(text: string): void {
    const body = this.sections.at(-1)?.body;
    if (!body || text === '') return;
    if (!this.#started) {
      text = text.trimStart();
      if (text === '') return;
      this.#started = true;
    }
    const kept = text.trimEnd();
    if (kept === '') {
      this.#blanks += text;
      return;
    }
    body.append(this.#blanks + kept);
    this.#blanks = text.slice(kept.length);
  }

  static of(text: string): SummaryStream {
    const summary = new SummaryStream();
    summary.add(text);
    summary.finish();
    return summary;
  }
}

// The analysis's rows as they stream: a row a line once its line is complete, and the line on
// its way as the row it would be so far.
export class RowStream {
  readonly rows: Row[] = [];
  #text = '';
  #line = '';

  add(piece: string): void {
    this.#text += piece;
    let from = 0;
    for (let feed = piece.indexOf('\n'); feed !== -1; feed = piece.indexOf('\n', from)) {
      const row = analysisRowOf(this.#line + piece.slice(from, feed));
      if (row) this.rows.push(row);
      this.#line = '';
      from = feed + 1;
    }
    this.#line += piece.slice(from);
  }

  isEmpty(): boolean {
    return this.#text === '';
  }

  get text(): string {
    return this.#text;
  }

  // The rows with the line on its way.
  shown(): Row[] {
    const last = analysisRowOf(this.#line);
    return last ? [...this.rows, last] : this.rows;
  }
}
