import { describe, expect, it } from 'vitest';
import { analysisRows, parseSummary, stripMarkerLines } from '../src/render/parsers';
import { k_block_max_chars, RowStream, SummaryStream, TextBlocks } from '../src/render/stream-text';

// A small seeded generator, so a failing case can be run again.
function random(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n: number) => Math.floor(next() * n);
  const pick = <T>(xs: readonly T[]): T => xs[below(xs.length)];
  return { next, below, pick };
}

type Random = ReturnType<typeof random>;

const k_words = [
  'alpha',
  'beta',
  'Xin chào',
  '😀',
  '👩‍💻',
  'x'.repeat(40),
  'Status:',
  'ISSUE:reply|late',
  'LANG: vi',
  'Core question: why',
];
const k_blanks = [' ', '  ', '\t', '\u00a0', '\r'];
const k_line_starts = [
  'Topic:',
  'Who said what:',
  'Decision:',
  'Outcomes:',
  ' Decision: ',
  'Deci',
  'Topic',
  'topic:',
  'Outcomes:x',
  '   ',
];

// Text as the model writes it: lines of words and blanks, label lines, blank lines, now and
// then a line far longer than a block.
function text(r: Random, size: number, long = true): string {
  let out = '';
  while (out.length < size) {
    const roll = r.next();
    if (roll < 0.08) out += '\n'.repeat(1 + r.below(3));
    else if (roll < 0.2) out += (out === '' || out.endsWith('\n') ? '' : '\n') + r.pick(k_line_starts);
    else if (roll < 0.35) out += r.pick(k_blanks);
    else if (roll < 0.37 && long) out += ' '.repeat(r.below(2) * 3) + 'y'.repeat(k_block_max_chars + r.below(3000));
    else out += ' ' + r.pick(k_words);
  }
  return out;
}

// The text in pieces of one character to a few hundred, as servers send it.
function pieces(r: Random, whole: string): string[] {
  const out: string[] = [];
  for (let at = 0; at < whole.length;) {
    const n = r.next() < 0.7 ? 1 + r.below(8) : 1 + r.below(400);
    out.push(whole.slice(at, at + n));
    at += n;
  }
  return out;
}

describe('text in blocks', () => {
  it('cuts a streamed text where the whole text is cut', () => {
    const r = random(11);
    for (let k = 0; k < 40; k++) {
      const whole = text(r, 30_000 + r.below(30_000));
      const streamed = new TextBlocks();
      for (const piece of pieces(r, whole)) {
        streamed.append(piece);
        // A sealed block never changes: it is the whole text's block at its place.
        expect(streamed.sealed.length).toBeLessThanOrEqual(TextBlocks.of(whole).sealed.length);
      }
      const once = TextBlocks.of(whole);
      expect(streamed.all()).toEqual(once.all());
      expect(streamed.text).toBe(whole);
      for (const block of once.sealed) {
        expect(block.endsWith('\n')).toBe(false);
        expect(block.length).toBeLessThanOrEqual(k_block_max_chars);
      }
    }
  });

  it('shows the lines of the text: each block begins a line', () => {
    const r = random(3);
    for (let k = 0; k < 40; k++) {
      const whole = text(r, 20_000, false);
      const blocks = TextBlocks.of(whole).all();
      expect(blocks.length).toBeGreaterThan(2);
      expect(blocks.flatMap((b) => b.split('\n'))).toEqual(whole.split('\n'));
    }
  });

  it('cuts a long line after a blank and never inside a character', () => {
    const line = `${'word '.repeat(2000)}end`;
    const blocks = TextBlocks.of(line).all();
    expect(blocks.join('')).toBe(line);
    expect(blocks[0].endsWith('word ')).toBe(true);
    const emoji = '😀'.repeat(k_block_max_chars);
    const cut = TextBlocks.of(emoji).all();
    expect(cut.join('')).toBe(emoji);
    for (const b of cut) expect(/^(?:😀)*$/u.test(b)).toBe(true);
  });
});

describe('streamed summary', () => {
  it('reads every text into the sections the whole-text reader finds', () => {
    const r = random(5);
    for (let k = 0; k < 300; k++) {
      const whole = text(r, r.below(k < 250 ? 600 : 40_000));
      const live = new SummaryStream();
      for (const piece of pieces(r, whole)) live.add(piece);
      live.finish();
      const got = live.sections.map((s) => ({ label: s.label, body: s.body.text }));
      expect(got, JSON.stringify(whole)).toEqual(parseSummary(whole));
      // The whole text read at once gives the same blocks.
      expect(SummaryStream.of(whole).sections.map((s) => s.body.all())).toEqual(live.sections.map((s) => s.body.all()));
    }
  });

  it('shows a line once it is known whether it is a label', () => {
    const live = new SummaryStream();
    live.add('Topic: the deck\nDeci');
    expect(live.sections.map((s) => [s.label, s.body.text])).toEqual([['Topic', 'the deck']]);
    live.add('sion: ship it\nand more on this line');
    expect(live.sections.map((s) => [s.label, s.body.text])).toEqual([
      ['Topic', 'the deck'],
      ['Decision', 'ship it\nand more on this line'],
    ]);
  });
});

describe('streamed analysis rows', () => {
  it('gives at every piece the rows of the text so far', () => {
    const r = random(9);
    for (let k = 0; k < 60; k++) {
      const whole = text(r, r.below(3000));
      const live = new RowStream();
      let sofar = '';
      for (const piece of pieces(r, whole)) {
        live.add(piece);
        sofar += piece;
        expect(live.shown()).toEqual(analysisRows(stripMarkerLines(sofar)));
      }
    }
  });
});
