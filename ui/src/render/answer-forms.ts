// The table of the forms local models wrap their answers in (answer-forms.json, shared with the
// native core), and the case folding its strings are found by.
import table from './answer-forms.json';

export interface Wrapper {
  open: string;
  close: readonly string[];
}

export const k_reasoning_wrappers: readonly Wrapper[] = table.reasoning.wrappers;
export const k_reasoning_labels: readonly string[] = table.reasoning.paragraphs;
export const k_template = {
  tokens: table.template.tokens as readonly string[],
  roles: table.template.roles as readonly string[],
  leading: table.template.leading as readonly string[],
  cut: table.template.cut as readonly string[],
};

export type AskedWord = Exclude<keyof typeof table.markers, 'about'>;

// A marker word as asked, with the words models translate it into.
export function markerWords(word: AskedWord): string[] {
  return [word, ...table.markers[word]];
}

// Lower case that keeps every offset: a character whose lower case is longer ("İ" is "i" and a
// combining dot) folds to the first character of it, so a place found in the folded text is
// the same place in the text.
export function foldCase(text: string): string {
  const lower = text.toLowerCase();
  if (!/[^\0-\x7f]/u.test(text)) return lower;
  let out = '';
  for (const ch of text) {
    const l = ch.toLowerCase();
    if (l.length === ch.length) out += l;
    else {
      const first = String.fromCodePoint(l.codePointAt(0) as number);
      out += first.length === ch.length ? first : ch;
    }
  }
  return out;
}

// Whether `text` at `at` begins with `word`, in any case.
export function startsWithFolded(text: string, word: string, at = 0): boolean {
  return foldCase(text.slice(at, at + word.length)) === foldCase(word);
}
