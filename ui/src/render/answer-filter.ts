// The model's reasoning and its chat template's leaks taken out of its answer, the same way
// whole and piece by piece as it streams: the wrappers, tokens and role headers of the
// answer-forms table, and paragraphs opened by a reasoning label.
import { foldCase, k_reasoning_labels, k_reasoning_wrappers, k_template, markerWords } from './answer-forms';
import { markerOf, markerState } from './markers';

type Kind = 'open' | 'token' | 'role' | 'cut';
interface Pattern {
  text: string; // folded
  kind: Kind;
  closes?: readonly Pattern[]; // of a wrapper's open
}

const k_patterns: readonly Pattern[] = [
  ...k_reasoning_wrappers.map((w) => ({
    text: foldCase(w.open),
    kind: 'open' as const,
    closes: w.close.map((c) => ({ text: foldCase(c), kind: 'token' as const })),
  })),
  ...k_template.tokens.map((t) => ({ text: foldCase(t), kind: 'token' as const })),
  ...k_template.roles.map((t) => ({ text: foldCase(t), kind: 'role' as const })),
  ...k_template.cut.map((t) => ({ text: foldCase(t), kind: 'cut' as const })),
].sort((a, b) => b.text.length - a.text.length);

// Where each pattern next stands in one folded text, found once per place: a text is read in
// one pass whatever the number of forms in it.
type Places = Map<{ text: string }, number>;

// The earliest of `patterns` in the folded text from `from`, the longest where several begin.
function earliest<T extends { text: string }>(
  folded: string,
  patterns: readonly T[],
  from = 0,
  places: Places = new Map(),
): { at: number; pattern: T } | undefined {
  let best: { at: number; pattern: T } | undefined;
  for (const pattern of patterns) {
    let at = places.get(pattern);
    if (at === undefined || (at !== -1 && at < from)) {
      at = folded.indexOf(pattern.text, from);
      places.set(pattern, at);
    }
    if (at === -1) continue;
    if (!best || at < best.at || (at === best.at && pattern.text.length > best.pattern.text.length))
      best = { at, pattern };
  }
  return best;
}

// The beginnings of each list of patterns, made once: what a held-back end is looked up in.
const k_beginnings = new WeakMap<readonly { text: string }[], { starts: Set<string>; firsts: Set<string> }>();
function beginningsOf(patterns: readonly { text: string }[]) {
  let known = k_beginnings.get(patterns);
  if (!known) {
    known = { starts: new Set(), firsts: new Set() };
    for (const { text } of patterns) {
      for (let n = 1; n < text.length; n++) known.starts.add(text.slice(0, n));
      known.firsts.add(text[0]);
    }
    k_beginnings.set(patterns, known);
  }
  return known;
}
const k_longest = Math.max(...k_patterns.flatMap((p) => [p, ...(p.closes ?? [])]).map((p) => p.text.length));

// The longest end of the folded text, at most `limit` long, that could still begin one of
// `patterns`.
function heldBack(folded: string, patterns: readonly { text: string }[], limit = folded.length): number {
  const { starts, firsts } = beginningsOf(patterns);
  for (let n = Math.min(k_longest - 1, limit); n > 0; n--) {
    if (!firsts.has(folded[folded.length - n])) continue;
    if (starts.has(folded.slice(folded.length - n))) return n;
  }
  return 0;
}

// Wrappers, tokens, role headers and other turns, wherever they stand.
class TokenStage {
  #held = '';
  #closes: readonly Pattern[] | null = null; // inside a wrapper: what ends it
  #afterRole = false;
  #cut = false;

  add(piece: string): string {
    return this.#run(piece, false);
  }

  // The end of the answer: what was held back is read as it is, and what was reasoning left
  // open or blanks after a role header goes.
  finish(): string {
    return this.#run('', true);
  }

  #run(piece: string, final: boolean): string {
    const text = this.#held + piece;
    this.#held = '';
    const folded = foldCase(text);
    const places: Places = new Map();
    let at = 0;
    let out = '';
    for (;;) {
      if (this.#cut) return out;
      if (this.#afterRole) {
        let blank = at;
        while (blank < text.length && /[^\S\n]/u.test(text[blank])) blank++;
        if (blank === text.length) {
          if (!final) this.#held = text.slice(at);
          return out;
        }
        at = text[blank] === '\n' ? blank + 1 : blank;
        this.#afterRole = false;
      }
      if (this.#closes) {
        const close = earliest(folded, this.#closes, at, places);
        if (!close) {
          if (!final) this.#held = text.slice(text.length - heldBack(folded, this.#closes, text.length - at));
          return out;
        }
        this.#closes = null;
        at = close.at + close.pattern.text.length;
        continue;
      }
      const hit = earliest(folded, k_patterns, at, places);
      const keep = final ? 0 : heldBack(folded, k_patterns, text.length - at);
      // What is found may still be the start of a longer form ("<|im_start|>" of a turn).
      if (!hit || (keep > 0 && text.length - keep <= hit.at)) {
        this.#held = text.slice(text.length - keep);
        return out + text.slice(at, text.length - keep);
      }
      out += text.slice(at, hit.at);
      at = hit.at + hit.pattern.text.length;
      if (hit.pattern.kind === 'open') this.#closes = hit.pattern.closes ?? [];
      else if (hit.pattern.kind === 'role') this.#afterRole = true;
      else if (hit.pattern.kind === 'cut') this.#cut = true;
    }
  }
}

const k_leading = k_template.leading.map(foldCase);

// What of `line` is left once a leading role word is taken off its start: the line itself
// when it holds none, null while it may still hold one.
function pastLeading(line: string, ended: boolean): string | null {
  // A role may be dressed as a heading or in emphasis ("### Assistant:").
  const start = /^[\s#*_]*/u.exec(line)?.[0].length ?? 0;
  const folded = foldCase(line.slice(start));
  for (const word of k_leading) {
    if (word.startsWith(folded) && !ended) return null;
    if (!folded.startsWith(word)) continue;
    const after = line.slice(start + word.length);
    // A word is only a role when it stands alone or before a colon; a sign closes itself.
    if (/[\p{L}\p{N}]$/u.test(word)) {
      if (after.replace(/[*_]/gu, '').trim() === '') return ended ? '' : null;
      const colon = /^[^\S\n]*(?:\*{1,2}|_{1,2})?[^\S\n]*[:：](?:\*{1,2}|_{1,2})?/u.exec(after);
      if (colon) {
        const rest = after.slice(colon[0].length);
        // Its closing emphasis may still come.
        if (!ended && /^[*_\s]*$/u.test(rest)) return null;
        return rest.trimStart();
      }
      continue;
    }
    return after.trimStart();
  }
  return line;
}

// A line that opens a paragraph of reasoning: a reasoning label and a colon, or the label alone.
function opensReasoning(line: string): boolean {
  const hit = markerOf(line.trimStart(), k_reasoning_labels);
  return hit !== undefined && (hit.separated || hit.rest.trim() === '');
}

// A streamed piece read line by line: `take` gets each part of a line, `endLine` each line end;
// what they let out, in order.
export function byLines(piece: string, take: (part: string) => string, endLine: () => string): string {
  let out = '';
  let from = 0;
  for (;;) {
    const feed = piece.indexOf('\n', from);
    out += take(feed === -1 ? piece.slice(from) : piece.slice(from, feed));
    if (feed === -1) return out;
    out += endLine();
    from = feed + 1;
  }
}

// The markers and labels the page's answers are asked in.
const k_asked_words = [
  ...['PARTICIPANT', 'ISSUE', 'HEALTH', 'LANG', 'Status', 'Core question', 'Key context', 'Participants'],
  ...['Topic', 'Who said what', 'Decision', 'Outcomes'],
  ...markerWords('OPTION'),
  ...markerWords('concise'),
  ...markerWords('detailed'),
  ...markerWords('clarifying'),
  ...markerWords('on point'),
  ...markerWords('partial'),
  ...markerWords('off topic'),
];
const isAskedForm = (line: string): boolean => markerOf(line, k_asked_words, { numbered: true })?.separated === true;

// Line by line: a role word at the very start, and paragraphs of reasoning.
class ParagraphStage {
  #line = '';
  #mode: 'undecided' | 'text' | 'reasoning' = 'undecided';
  #atStart = true; // nothing but blanks let out yet
  #paragraph = true; // the current line begins a paragraph
  #blank = true; // the current line is blank so far
  #labelLine = false; // the current line is the one a reasoning label opened
  #dropped: string[] = []; // the lines of reasoning that opened the answer, while nothing is shown

  // An answer with no blank line after the reasoning that opened it: it begins at the first line
  // in the form the answers are asked in.
  #answerInReasoning(): string {
    const first = this.#dropped.findIndex(isAskedForm);
    const out = first === -1 ? '' : this.#dropped.slice(first).join('\n');
    this.#dropped = [];
    return out;
  }

  add(piece: string): string {
    return byLines(
      piece,
      (part) => this.#take(part),
      () => this.#endLine(true),
    );
  }

  finish(): string {
    return this.#endLine(false);
  }

  #take(part: string): string {
    if (part !== '' && part.trim() !== '') this.#blank = false;
    if (this.#mode === 'text') return part;
    if (this.#mode === 'reasoning') {
      if (this.#atStart) this.#line += part;
      return '';
    }
    this.#line += part;
    return this.#decide(false);
  }

  // Lets the current line out once it is known to be text; '' while that is not known.
  #decide(ended: boolean): string {
    let line = this.#line;
    if (this.#atStart) {
      if (line.trim() === '') return ended ? line : '';
      const rest = pastLeading(line, ended);
      if (rest === null) return '';
      line = rest.trimStart();
      this.#line = rest;
      if (line === '') return '';
    }
    if (this.#paragraph) {
      const state = markerState(line.trimStart(), k_reasoning_labels);
      if (!ended && state === 'open') return '';
      if (state === 'marker' || (ended && opensReasoning(line))) {
        this.#mode = 'reasoning';
        this.#line = '';
        this.#dropped = [];
        this.#labelLine = true;
        return '';
      }
    }
    this.#mode = 'text';
    this.#line = '';
    return line;
  }

  #endLine(feed: boolean): string {
    const blank = this.#blank;
    let out = '';
    if (this.#mode === 'undecided') out = this.#decide(true);
    else if (this.#mode === 'text') out = '';
    const reasoning = this.#mode === 'reasoning';
    if (reasoning && this.#atStart && !this.#labelLine && !blank) this.#dropped.push(this.#line);
    this.#labelLine = false;
    this.#line = '';
    this.#blank = true;
    // Reasoning runs to a blank line, which goes with it.
    if (reasoning) {
      if (blank) {
        this.#mode = 'undecided';
        this.#dropped = [];
      }
      this.#paragraph = blank;
      return feed ? '' : this.#answerInReasoning();
    }
    const shown = this.#mode === 'text' || (out !== '' && out.trim() !== '');
    this.#mode = 'undecided';
    if (shown && !blank) this.#atStart = false;
    this.#paragraph = blank;
    if (!feed) return out;
    // A line that was only a role word goes with its line end.
    if (this.#atStart && !blank && out === '') return '';
    return `${out}\n`;
  }
}

const isHigh = (code: number) => code >= 0xd800 && code <= 0xdbff;

// `visibleAnswer` piece by piece as an answer streams: what each piece lets be shown, holding
// back what may still turn out to be a tag, a role, a label, the CR of a CR LF or the first
// half of a character.
export class AnswerFilter {
  #held = '';
  #tokens = new TokenStage();
  #paragraphs = new ParagraphStage();

  add(piece: string): string {
    let text = this.#held + piece;
    let keep = 0;
    if (text.endsWith('\r')) keep = 1;
    else if (text.length > 0 && isHigh(text.charCodeAt(text.length - 1))) keep = 1;
    this.#held = text.slice(text.length - keep);
    text = text.slice(0, text.length - keep).replace(/\r\n/g, '\n');
    return this.#paragraphs.add(this.#tokens.add(text));
  }

  finish(): string {
    const rest = this.#held;
    this.#held = '';
    return (
      this.#paragraphs.add(this.#tokens.add(rest.replace(/\r\n/g, '\n')) + this.#tokens.finish()) +
      this.#paragraphs.finish()
    );
  }
}

// The closes a server's chat template may have opened for the model: a close of reasoning with
// no open before it ends reasoning that began with the answer.
const k_closes_alone = k_reasoning_wrappers
  .flatMap((w) => w.close)
  .filter((c) => ![...k_template.tokens, ...k_template.roles].some((t) => foldCase(t) === foldCase(c)))
  .map((c) => ({ text: foldCase(c) }));
const k_opens = k_reasoning_wrappers.map((w) => ({ text: foldCase(w.open) }));

function withoutOpenedReasoning(text: string): string {
  const folded = foldCase(text);
  const close = earliest(folded, k_closes_alone);
  if (!close) return text;
  const open = earliest(folded, k_opens);
  if (open && open.at < close.at) return text;
  return text.slice(close.at + close.pattern.text.length);
}

// What the panes and the parsers read of an answer: no reasoning, no template leaks, plain
// line ends.
export function visibleAnswer(text: string): string {
  const filter = new AnswerFilter();
  return filter.add(withoutOpenedReasoning(text)) + filter.finish();
}
