// The one rule by which a marker or a label is found at the start of a line of the model's
// answer. Small models dress the asked form up: a heading, a list bullet or number, emphasis,
// square brackets, a number after the marker word, blanks around ":" and "|", another case.
// Every marker and label of the answers is found by this rule, so the line a pane hides is
// the line a parser reads.
import { foldCase } from './answer-forms';

// What may stand before the marker word: blanks, quote marks of a quoted block, a heading, a
// list bullet or number, emphasis and an opening bracket.
const k_lead = /^(?:\s+|>+|#{1,6}(?!#)|[-*•+](?=\s)|\d{1,2}[.)](?!\d)|\*{1,3}|_{2}|\[|\()*/u;
// What may close the marker word or its separator: emphasis and a closing bracket.
const k_close = /^[^\S\n]*(?:\*{1,3}|_{2}|\]|\))*/u;
// A number after the marker word: "OPTION 1", "Option #2".
const k_number = /^[^\S\n]*#?\d{1,2}(?!\d)/u;
const k_colon = /^[^\S\n]*[:：][^\S\n]*/u;
const k_separator = /^[^\S\n]*[:：|｜—–·-][^\S\n]*/u;
const k_word_end = /^(?![\p{L}\p{N}_])/u;

export interface MarkerHit {
  // The marker word as it was asked for.
  word: string;
  // The rest of the line after the marker, its separator and the decoration around them.
  rest: string;
  // A separator followed the word (a label without one is only a label in a heading).
  separated: boolean;
  // The line was dressed as a heading or in emphasis.
  dressed: boolean;
}

export interface MarkerRule {
  // A number may follow the word ("OPTION 2:"), and a bar or a dash may stand for the colon.
  numbered?: boolean;
}

// Each list of words, longest first and folded, made once per list.
const k_sorted = new WeakMap<readonly string[], [string, string][]>();
function longestFirst(words: readonly string[]): [string, string][] {
  let sorted = k_sorted.get(words);
  if (!sorted) {
    sorted = [...words].sort((a, b) => b.length - a.length).map((w) => [w, foldCase(w)]);
    k_sorted.set(words, sorted);
  }
  return sorted;
}

// The marker of `line` among `words` (the longest that fits), or nothing.
export function markerOf(line: string, words: readonly string[], rule: MarkerRule = {}): MarkerHit | undefined {
  const lead = k_lead.exec(line)?.[0] ?? '';
  const start = line.slice(lead.length);
  const folded = foldCase(start);
  const word = longestFirst(words).find(
    ([w, f]) => folded.startsWith(f) && k_word_end.test(start.slice(w.length)),
  )?.[0];
  if (word === undefined) return undefined;
  let rest = start.slice(word.length);
  rest = rest.slice(k_close.exec(rest)?.[0].length ?? 0);
  if (rule.numbered) {
    const number = k_number.exec(rest)?.[0];
    if (number) rest = rest.slice(number.length).replace(k_close, '');
  }
  const separator = (rule.numbered ? k_separator : k_colon).exec(rest)?.[0];
  if (separator) rest = rest.slice(separator.length);
  // Emphasis opened before the word may close after its colon ("**Status:** open").
  // A closing mark before a blank closes the dress of what came before ("OPTION:concise|** …").
  if (/[*_[]/.test(lead)) rest = rest.slice(k_close.exec(rest)?.[0].length ?? 0);
  else rest = rest.replace(/^(?:\*{1,3}|_{2}|\])+(?=\s|$)/u, '');
  return { word, rest: rest.trimStart(), separated: separator !== undefined, dressed: /[#*_[]/.test(lead) };
}

// The fields of a marker's rest: split at "|", blanks around each removed; `count` fields at
// most, the last keeping any "|" it holds. Closing emphasis or a bracket at the end of the line
// belongs to the dress, not to the last field.
export function markerFields(rest: string, count: number): string[] {
  const text = rest.replace(/[^\S\n]*(?:\*{1,3}|_{2}|\])+[^\S\n]*$/u, '');
  const out: string[] = [];
  let from = 0;
  for (let i = 0; i < count - 1; i++) {
    let bar = text.slice(from).search(/[|｜]/u);
    if (bar === -1) break;
    bar += from;
    out.push(text.slice(from, bar).trim());
    from = bar + 1;
  }
  out.push(text.slice(from).trim());
  return out;
}

// What more of a streamed `line` could make of it: it begins with one of `words` and its colon
// ('marker'), it never will ('text'), or that is not known yet ('open').
export function markerState(line: string, words: readonly string[]): 'marker' | 'text' | 'open' {
  const lead = k_lead.exec(line)?.[0] ?? '';
  const start = foldCase(line.slice(lead.length));
  let open = false;
  for (const [, word] of longestFirst(words)) {
    if (word.startsWith(start)) open = true;
    if (!start.startsWith(word)) continue;
    const after = start.slice(word.length);
    if (/^[\p{L}\p{N}_]/u.test(after)) continue;
    const dress = /^[^\S\n]*(?:\*{1,3}|_{2}|\])*[^\S\n]*/u.exec(after)?.[0] ?? '';
    const next = after.slice(dress.length);
    if (next === '') open = true;
    else if (/^[:：]/u.test(next)) return 'marker';
  }
  return open ? 'open' : 'text';
}
