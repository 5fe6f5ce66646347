// The model's answer made into what a pane shows and what the chat app receives: its reasoning
// dropped, its line ends made plain, its markup and its comments around the reply taken off.

import { byLines } from './answer-filter';

export { AnswerFilter, visibleAnswer } from './answer-filter';

const k_fence = /^[^\S\n]*(?:```|~~~)[^\n]*$/u;
const k_rule = /^[^\S\n]*(?:-{3,}|\*{3,}|_{3,})[^\S\n]*$/u;

// Markdown a chat box shows as it is: emphasis pairs, heading marks and fence lines.
export function withoutMarkup(text: string): string {
  return text
    .split('\n')
    .filter((line) => !k_fence.test(line))
    .map((line) => line.replace(/^([^\S\n]*)#{1,6}[^\S\n]+/u, '$1'))
    .join('\n')
    .replace(/\*\*(?=\S)([^\n]*?\S)\*\*/gu, '$1')
    .replace(/__(?=\S)([^\n]*?\S)__/gu, '$1');
}

// `withoutMarkup` piece by piece, for the text a pane shows while an answer streams (the
// finished text replaces it): a line that may still be a fence, a heading mark or, before any
// text, a preamble is held until its end; blank lines wait for the text after them; emphasis
// marks are dropped as they come.
export class MarkupFilter {
  #line = ''; // the current line's text not yet let out
  #streaming = false; // the current line is known to be text, let out as it comes
  #held = false; // the current line is known to wait for its end (a fence or a preamble)
  #blank = true; // the current line is blank so far
  #feeds = 0; // line ends held until text follows them
  #any = false;
  #preamble: boolean;

  constructor(options: { preamble?: boolean } = {}) {
    this.#preamble = options.preamble ?? false;
  }

  add(piece: string): string {
    return byLines(
      piece,
      (part) => this.#take(part),
      () => this.#endLine(),
    );
  }

  #take(part: string): string {
    this.#line += part;
    // A line blank so far, or held to its end, is not read again at each piece.
    if (this.#held) return '';
    if (this.#blank) {
      if (part.trim() === '') return '';
      this.#blank = false;
    }
    if (!this.#streaming) {
      const t = this.#line.trimStart();
      if (t === '' || /^(?:`{1,2}|~{1,2}|#{1,6})$/u.test(t)) return '';
      if (/^(?:```|~~~)/u.test(t)) {
        this.#held = true;
        return '';
      }
      // Every opening of a preamble is known by its first 16 characters.
      if (this.#preamble && !this.#any && t.length < 16) return '';
      if (this.#preamble && !this.#any && k_preamble_start.test(t)) {
        this.#held = true;
        return '';
      }
      this.#line = this.#line.replace(/^([^\S\n]*)#{1,6}[^\S\n]+/u, '$1');
      this.#streaming = true;
    }
    // A run of stars at the end may still become an emphasis mark.
    const stars = /\**$/u.exec(this.#line)?.[0].length ?? 0;
    const out = this.#line.slice(0, this.#line.length - stars).replaceAll('**', '');
    this.#line = this.#line.slice(this.#line.length - stars);
    return this.#emit(out);
  }

  #endLine(): string {
    const line = this.#line;
    const streaming = this.#streaming;
    this.#line = '';
    this.#streaming = false;
    this.#held = false;
    this.#blank = true;
    const dropped =
      !streaming &&
      line.trim() !== '' &&
      (k_fence.test(line) || (this.#preamble && !this.#any && isPreambleLine(line)));
    if (dropped) return '';
    const out = line.trim() === '' ? '' : this.#emit((streaming ? line : withoutMarkup(line)).replaceAll('**', ''));
    if (this.#any) this.#feeds += 1;
    return out;
  }

  #emit(text: string): string {
    if (text === '') return '';
    const feeds = this.#any ? '\n'.repeat(this.#feeds) : '';
    this.#feeds = 0;
    this.#any = true;
    return feeds + text;
  }
}

// A model's own words around a reply: what opens a preamble, what a closing remark says. In
// the languages the replies are asked in most, and the models' own English.
const k_preamble_openings = [
  String.raw`^(?:sure|certainly|of course|okay|ok|absolutely|alright|got it|no problem|great)\b`,
  String.raw`^(?:here(?:'s| is| are)|below is|this is)\b`,
  String.raw`^(?:vâng|dạ|được rồi|chắc chắn|đây là|dưới đây là|bản viết lại|phiên bản)`,
];
const k_preamble = new RegExp(
  [
    ...k_preamble_openings,
    String.raw`\b(?:version|rewrite|rewritten|revised|reply|replies|draft|options?|message)\b[^\n]*:$`,
  ].join('|'),
  'iu',
);
// What opens a line that may be a preamble, before its end is known.
const k_preamble_start = new RegExp(k_preamble_openings.join('|'), 'iu');
const k_remark = new RegExp(
  [
    String.raw`^(?:let me know|feel free|i hope|hope (?:this|that|these|it)|would you like|do you want|if you(?:'d| would)? (?:like|want|need|prefer)|want me to|shall i|i can (?:also|adjust|make|tweak)|happy to|any of these|these (?:options|replies|drafts|versions)|each (?:option|reply)|note:)`,
    String.raw`^(?:hãy cho (?:tôi|mình|em) biết|cho (?:tôi|mình|em) biết|bạn có muốn|hy vọng|nếu (?:bạn|anh|chị) (?:cần|muốn)|mình có thể|tôi có thể)`,
  ].join('|'),
  'iu',
);

const isRemark = (paragraph: string): boolean => {
  const t = paragraph.trim();
  return k_remark.test(t) || /^\([^()\n]*\)$/u.test(t) || k_rule.test(t);
};

// The model's closing remark after a reply: trailing paragraphs that remark on it, and a last
// line that is a note in parentheses.
function withoutClosingRemark(text: string): string {
  const paragraphs = text.trim().split(/\n[^\S\n]*\n\s*/u);
  while (paragraphs.length > 1 && isRemark(paragraphs[paragraphs.length - 1])) paragraphs.pop();
  const lines = paragraphs.join('\n\n').split('\n');
  while (lines.length > 1 && (/^\s*\([^()\n]*\)\s*$/u.test(lines[lines.length - 1]) || k_rule.test(lines.at(-1) ?? '')))
    lines.pop();
  return lines.join('\n').trim();
}

// A preamble line before the reply ("Sure! Here's a more formal version:").
function withoutPreamble(text: string): string {
  const t = text.trim();
  const feed = t.indexOf('\n');
  if (feed === -1) return isPreambleLine(t) ? '' : t;
  return isPreambleLine(t.slice(0, feed)) ? t.slice(feed + 1).trim() : t;
}

const isPreambleLine = (line: string): boolean => /[:：]$/u.test(line.trim()) && k_preamble.test(line.trim());

const k_quote_pairs: readonly [string, string][] = [
  ['"', '"'],
  ['“', '”'],
  ['„', '“'],
  ['«', '»'],
  ['「', '」'],
  ["'", "'"],
  ['`', '`'],
];

// Quotes around the whole reply, not quotes inside it.
function unquoted(text: string): string {
  const t = text.trim();
  for (const [open, close] of k_quote_pairs) {
    if (t.length < 2 || !t.startsWith(open) || !t.endsWith(close)) continue;
    const inner = t.slice(open.length, t.length - close.length);
    if (!inner.includes(close) && !inner.includes(open)) return inner.trim();
  }
  return t;
}

// One reply as the chat app receives it: no markup, no preamble, no closing remark, no quotes
// around it. Empty when the text held no reply at all.
export function replyText(text: string, options: { preamble?: boolean } = {}): string {
  let t = withoutMarkup(text.replace(/\r\n?/g, '\n')).trim();
  if (options.preamble !== false) t = withoutPreamble(t);
  t = withoutClosingRemark(t);
  return unquoted(t);
}
