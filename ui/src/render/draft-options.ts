// The options of a draft in the forms models write them: the asked OPTION lines, and their
// habits around them (a tone word as a label or a heading, "Option A:", "Reply 1 (concise):",
// "A)", "1/3", full-width signs, marker and tone words in the reply's language, a JSON block).
// Each option is the reply alone, without its label.
import { markerWords } from './answer-forms';
import { markerOf } from './markers';
import { replyText, visibleAnswer, withoutMarkup } from './reply-text';

const k_option_words = markerWords('OPTION');
const k_reply_words = markerWords('option label');
const k_tones = [...markerWords('concise'), ...markerWords('detailed'), ...markerWords('clarifying')];
const k_rewrite_labels = markerWords('rewritten reply');

// A number the model put after the separator ("OPTION · 3 · Which?").
const k_option_number = /^[\s:：|｜·—–-]*#?\d{1,2}(?!\d)[^\S\n]*[:：|｜·—–.)-]/u;
// The count after an option's number ("OPTION 1/3").
const k_of_count = /^[^\S\n]*\/[^\S\n]*\d{1,2}(?!\d)/u;
// A letter for a number ("Option A:", "Version b —"), before a separator, dress or the end.
const k_option_letter =
  /^[^\S\n]*[A-Ca-c](?![\p{L}\p{N}])(?=[^\S\n]*(?:[:：|｜·—–.)(-]|\*|_|$))[^\S\n]*(?:\*{1,3}|_{2}|\])*/u;
// An option named by its place alone: "A)", "(B)", "C.", "2)", "2/3".
const k_bare_index =
  /^[^\S\n]*(?:[-*•+][^\S\n]+)?(?:\*{1,3}|_{2}|#{1,6}[^\S\n]+)?(?:\([A-Ca-c1-3]\)|[A-Ca-c1-3]\)|[A-C][.:：]|\d\s*\/\s*\d(?!\d))(?:\*{1,3}|_{2})?[^\S\n]*/u;

// Where an option begins, and the rest of its line, which begins its text.
function optionHead(line: string): string | undefined {
  const marker = markerOf(line, k_option_words, { numbered: true });
  if (marker)
    return (marker.separated ? marker.rest : marker.rest.replace(k_option_letter, ''))
      .replace(k_of_count, '')
      .replace(k_option_number, '');
  // "Reply 1 (concise):" counts only with its number: "Reply:" alone labels a rewrite.
  const numbered = markerOf(line, k_reply_words, { numbered: true });
  if (numbered) {
    const after = line.slice(0, line.length - numbered.rest.length);
    const letter = k_option_letter.exec(numbered.rest);
    if (letter && letter[0].trim() !== '') return numbered.rest.slice(letter[0].length);
    if (/\d[^\p{L}]*$/u.test(after)) return numbered.rest.replace(k_of_count, '');
  }
  const bare = k_bare_index.exec(line);
  if (bare) return line.slice(bare[0].length);
  const tone = markerOf(line, k_tones);
  if (tone?.separated) return tone.rest;
  // A tone word alone as a heading or in emphasis ("**Concise**" between rules).
  if (tone?.dressed && tone.rest.replace(/[*_\]]/gu, '').trim() === '') return '';
  return undefined;
}

// The head a second option on the same line would begin with: the line's own head, its number
// or letter one further ("Option 1:" → "Option 2:", "A)" → "B)", "1/3" → "2/3").
function nextHead(head: string): string {
  const ordinal = /(?<![\p{L}\p{N}])([1-8]|[A-Ha-h])(?![\p{L}\p{N}])/u.exec(head);
  if (!ordinal) return head;
  const next = String.fromCharCode(ordinal[1].charCodeAt(0) + 1);
  return head.slice(0, ordinal.index) + next + head.slice(ordinal.index + 1);
}

// A line that holds several options, one after the other ("A) Sure. B) Yes."), as one line each.
function optionLines(line: string): string[] {
  const rest = optionHead(line)?.replace(/^[\s:：|｜·—–-]*/u, '');
  if (rest === undefined || rest === '') return [line];
  // The head with its separator, so that a mention in the text ("Option B is fine") is none.
  const head = line
    .slice(0, line.length - rest.length)
    .replace(/^[^\S\n]*(?:[-*•+][^\S\n]+)?/u, '')
    .trimEnd();
  if (head.length < 2) return [line];
  const out: string[] = [];
  let from = 0;
  let next = nextHead(head);
  for (;;) {
    const at = line.indexOf(` ${next}`, from === 0 ? line.length - rest.length : from);
    if (at === -1) break;
    out.push(line.slice(from, at));
    from = at + 1;
    next = nextHead(next);
  }
  out.push(line.slice(from));
  return out;
}

// Angle brackets of the asked template left around an option ("<Sure, posting it now.>").
function withoutTemplateBrackets(text: string): string {
  const m = /^[<‹〈]([^<>‹›〈〉]*)[>›〉]$/u.exec(text);
  return m ? m[1].trim() : text;
}

// An option's text without its tone word, and as the chat app takes it.
function optionText(body: string): string {
  const text = body.replace(/^[\s:：|｜·—–-]*/u, '');
  const tone = markerOf(text, k_tones, { numbered: true });
  // Rules between the label and the text go with the label.
  const rest = (tone ? tone.rest : text).replace(/^(?:[^\S\n]*(?:-{3,}|\*{3,}|_{3,})?[^\S\n]*\n)*/u, '');
  return withoutTemplateBrackets(replyText(rest, { preamble: false }));
}

// The texts of a JSON block of options ({"options": [{"tone": …, "text": …}]}), if the answer
// is one.
function jsonOptions(answer: string): string[] | undefined {
  const text = withoutMarkup(answer);
  const from = text.indexOf('{');
  const to = text.lastIndexOf('}');
  if (from === -1 || to < from || !/"options"/iu.test(text)) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(text.slice(from, to + 1));
  } catch {
    return undefined;
  }
  if (typeof value !== 'object' || value === null) return undefined;
  const list = Object.entries(value).find(([k]) => k.toLowerCase() === 'options')?.[1];
  if (!Array.isArray(list)) return undefined;
  return list.map((item: unknown) => {
    if (typeof item === 'string') return item;
    if (typeof item !== 'object' || item === null) return '';
    const field = Object.entries(item).find(([k]) => /^(?:text|reply|message|content)$/iu.test(k))?.[1];
    return typeof field === 'string' ? field : '';
  });
}

// The options of a draft, at most three, in the order of the text. A run that ended early
// (stopped, cut short, failed) keeps only the options it finished, those the next marker
// followed: the one still being written when the text stopped is not an option yet. The text
// before the first option is the model's, not an option's.
export function draftOptionsOf(draft: string, finished = true): string[] {
  return optionsOf(optionBodies(draft, finished));
}

const optionsOf = (bodies: readonly string[]): string[] =>
  bodies
    .map(optionText)
    .filter((p) => p !== '')
    .slice(0, 3);

// The text after each option's head, the one still being written left out of a run that
// ended early.
function optionBodies(draft: string, finished: boolean): string[] {
  const visible = visibleAnswer(draft);
  const json = finished ? jsonOptions(visible) : undefined;
  if (json !== undefined) return json;
  const bodies: string[] = [];
  for (const line of visible.split('\n').flatMap(optionLines)) {
    const head = optionHead(line);
    if (head !== undefined) bodies.push(head);
    else if (bodies.length > 0) bodies[bodies.length - 1] += `\n${line}`;
  }
  return finished ? bodies : bodies.slice(0, -1);
}

// The reply of an answer that holds no options (a draft without markers, a rewrite): without
// the reasoning, the markup, a label before it and the model's comments around it; empty when
// there is none.
export function plainReply(answer: string): string {
  const text = replyText(visibleAnswer(answer));
  const label = markerOf(text, k_rewrite_labels);
  return withoutTemplateBrackets(label?.separated ? replyText(label.rest) : text);
}

// A second version written on the first one's line ("Option 1: … Option 2: …").
const k_second_version = new RegExp(
  String.raw`[^\S\n]+(?:[*_]{1,2})?(?:${[...k_option_words, ...k_reply_words].map((w) => w.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&')).join('|')})[^\S\n]*#?(?:2|B|b)(?![\p{L}\p{N}])`,
  'iu',
);

// A rewrite is one reply: of several versions, the first.
export function rewrittenReply(answer: string): string {
  const bodies = optionBodies(answer, true);
  const versions = optionsOf(bodies);
  if (versions.length > 1) return versions[0];
  // Versions named with no text in any: no reply, which the popup says.
  if (versions.length === 0 && bodies.length > 1) return '';
  const second = versions.length === 1 ? k_second_version.exec(versions[0]) : null;
  if (second) return versions[0].slice(0, second.index).trim();
  return plainReply(answer);
}
