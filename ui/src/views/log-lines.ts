// The logs view's rules: which records it accepts, how answers merge, what the filter shows.
export interface LogRecord {
  seq: number;
  ts: string;
  level: string;
  target: string;
  msg: string;
}

export const k_levels = ['ERROR', 'WARN', 'INFO', 'DEBUG'] as const;
export const k_max_lines = 2000;
// The characters of the lines kept, as the native buffer bounds its bytes: 2,000 records of the
// longest kind would hold 32 MiB.
export const k_max_chars = 2 * 1024 * 1024;

export function isLogRecord(v: unknown): v is LogRecord {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.seq === 'number' &&
    typeof r.ts === 'string' &&
    typeof r.level === 'string' &&
    (k_levels as readonly string[]).includes(r.level) &&
    typeof r.target === 'string' &&
    typeof r.msg === 'string'
  );
}

export interface LogState {
  lines: LogRecord[];
  lastSeq: number;
}

// Keyed by `seq`, a newer copy replacing an older one; ascending; the newest 2,000 stay, fewer
// when their texts pass k_max_chars. Answers may overlap or come out of order, so last seq only
// grows.
export function mergeLogs(state: LogState, accepted: readonly LogRecord[]): LogState {
  if (accepted.length === 0) return state;
  const bySeq = new Map<number, LogRecord>();
  for (const line of state.lines) bySeq.set(line.seq, line);
  let lastSeq = state.lastSeq;
  for (const item of accepted) {
    bySeq.set(item.seq, item);
    lastSeq = Math.max(lastSeq, item.seq);
  }
  const lines = [...bySeq.values()].sort((a, b) => a.seq - b.seq);
  let first = Math.max(0, lines.length - k_max_lines);
  let chars = 0;
  for (let i = lines.length - 1; i >= first; --i) {
    chars += textLength(lines[i]);
    if (chars > k_max_chars && i < lines.length - 1) {
      first = i + 1;
      break;
    }
  }
  return { lines: first > 0 ? lines.slice(first) : lines, lastSeq };
}

const textLength = (l: LogRecord): number => l.ts.length + l.level.length + l.target.length + l.msg.length;

// The time stamp and the level are not searched.
export function filterLogs(lines: readonly LogRecord[], enabled: ReadonlySet<string>, search: string): LogRecord[] {
  const query = search.trim().toLowerCase();
  return lines.filter(
    (l) =>
      enabled.has(l.level) &&
      (query === '' || l.msg.toLowerCase().includes(query) || l.target.toLowerCase().includes(query)),
  );
}

// What stands for a line break inside a record's text, in the window and in what Copy gives:
// a record stays one record, and text after a break cannot pass for a record of its own. FS, GS
// and RS count as breaks: common tools split lines at them.
export const k_break_mark = '⏎';
const k_breaks = /\r\n|[\n\r\v\f\x1c-\x1e\u0085\u2028\u2029]/g;
// The other characters that would act on what stands around them rather than show: C0 and C1
// controls but the tab (ESC and NUL among them), DEL and the bidirectional controls, which
// reorder the app's own words after an outside value (a title ending in RLO).
const k_acting = /[\0-\x08\x0e-\x1b\x1f\x7f-\x84\x86-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// The visible stand-in of such a character, as JSON writes it: "\u202e".
export function actingMark(ch: string): string {
  return `\\u${ch.charCodeAt(0).toString(16).padStart(4, '0')}`;
}

// The pieces of `text` between its line breaks; one piece when it has none.
export function splitAtBreaks(text: string): string[] {
  return text.split(k_breaks);
}

// A piece of a record's text as the window draws it: plain text, or the mark of a character
// that would act (drawn apart, so it cannot pass for the text around it).
export interface Piece {
  text: string;
  mark: boolean;
}

export function markActing(text: string): Piece[] {
  const pieces: Piece[] = [];
  let from = 0;
  for (const m of text.matchAll(k_acting)) {
    if (m.index > from) pieces.push({ text: text.slice(from, m.index), mark: false });
    pieces.push({ text: actingMark(m[0]), mark: true });
    from = m.index + m[0].length;
  }
  if (from < text.length || pieces.length === 0) pieces.push({ text: text.slice(from), mark: false });
  return pieces;
}

// One line of visible text: each break drawn as the mark, each acting character as its escape.
export function oneLine(text: string): string {
  return text.replace(k_breaks, k_break_mark).replace(k_acting, actingMark);
}

export function copyText(lines: readonly LogRecord[]): string {
  return lines.map((l) => `${l.ts} ${l.level} ${oneLine(l.target)}: ${oneLine(l.msg)}`).join('\n');
}
