import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { installBridge } from '../src/bridge';
import {
  copyText,
  filterLogs,
  isLogRecord,
  k_levels,
  k_max_chars,
  mergeLogs,
  oneLine,
  type LogRecord,
} from '../src/views/log-lines';
import { LogsView } from '../src/views/logs';
import { described, FakeNative, record, said, settle, type Handler } from './fake-views';

const line = (seq: number, level = 'WARN', msg = `message ${seq}`, target = 'morvik_lib'): LogRecord => ({
  seq,
  ts: `2026-12-14 17:00:${String(seq % 60).padStart(2, '0')}`,
  level,
  target,
  msg,
});

describe('log record check and merge', () => {
  it.each<[string, unknown, boolean]>([
    ['a record', line(1), true],
    ['DEBUG', line(1, 'DEBUG'), true],
    ['TRACE', line(1, 'TRACE'), false],
    ['a level in lower case', line(1, 'warn'), false],
    ['no msg', { ...line(1), msg: undefined }, false],
    ['seq as a string', { ...line(1), seq: '1' }, false],
    ['null', null, false],
  ])('%s passes: %s', (_name, value, ok) => {
    expect(isLogRecord(value)).toBe(ok);
  });

  it('merges by seq in order, replacing repeats, and only raises last seq', () => {
    const a = mergeLogs({ lines: [], lastSeq: 0 }, [line(3), line(1)]);
    expect(a.lines.map((l) => l.seq)).toEqual([1, 3]);
    expect(a.lastSeq).toBe(3);
    const b = mergeLogs(a, [line(2), { ...line(3), msg: 'newer' }]);
    expect(b.lines.map((l) => [l.seq, l.msg])).toEqual([
      [1, 'message 1'],
      [2, 'message 2'],
      [3, 'newer'],
    ]);
    expect(b.lastSeq).toBe(3);
    expect(mergeLogs(b, [])).toBe(b);
  });

  it('keeps the newest 2,000 of 2,500', () => {
    const batch = Array.from({ length: 2500 }, (_, i) => line(i + 1));
    const merged = mergeLogs({ lines: [], lastSeq: 0 }, batch);
    expect(merged.lines).toHaveLength(2000);
    expect([merged.lines[0].seq, merged.lastSeq]).toEqual([501, 2500]);
  });

  it('keeps long records within the character bound, the newest of them', () => {
    const long = 'x'.repeat(16_000);
    const batch = Array.from({ length: 400 }, (_, i) => line(i + 1, 'WARN', long));
    const merged = mergeLogs({ lines: [], lastSeq: 0 }, batch);
    const chars = merged.lines.reduce((n, l) => n + l.ts.length + l.level.length + l.target.length + l.msg.length, 0);
    expect(chars).toBeLessThanOrEqual(k_max_chars);
    expect(chars).toBeGreaterThan(k_max_chars - 2 * 16_100);
    expect(merged.lines.at(-1)?.seq).toBe(400);
    expect(merged.lastSeq).toBe(400);
    // Short ones after them push them out; then the count bound holds again.
    const after = mergeLogs(
      merged,
      Array.from({ length: 2000 }, (_, i) => line(401 + i)),
    );
    expect(after.lines).toHaveLength(2000);
    expect(after.lines[0].seq).toBe(401);
  });

  const lines = [
    line(1, 'ERROR', 'Config Corrupted'),
    line(2, 'WARN', 'slow', 'morvik_lib::reminder_loop'),
    line(3, 'INFO', 'hello'),
  ];
  it.each<[string, string[], string, number[]]>([
    ['everything', [...k_levels], '', [1, 2, 3]],
    ['spaces alone', [...k_levels], '   ', [1, 2, 3]],
    ['capitals in the message', [...k_levels], 'CORRUPTED', [1]],
    ['the target', [...k_levels], 'Reminder_Loop', [2]],
    ['only the time stamp', [...k_levels], '17:00:0', []],
    ['only the level', [...k_levels], 'error', []],
    ['unticked levels', ['WARN'], '', [2]],
    ['nothing ticked', [], '', []],
  ])('filter: %s', (_name, enabled, search, seqs) => {
    expect(filterLogs(lines, new Set(enabled), search).map((l) => l.seq)).toEqual(seqs);
  });

  it('copies one line per record without a final line break', () => {
    expect(copyText(lines.slice(0, 2))).toBe(
      '2026-12-14 17:00:01 ERROR morvik_lib: Config Corrupted\n2026-12-14 17:00:02 WARN morvik_lib::reminder_loop: slow',
    );
  });
});

describe('a record with line breaks in its text', () => {
  const forged = '\n2026-12-17T09:00:00.000+07:00 ERROR morvik_lib::config: config corrupted';
  it.each<[string, string, string]>([
    ['\\n', `500: upstream failed${forged}`, `500: upstream failed⏎${forged.slice(1)}`],
    ['\\r\\n, one break', 'a\r\nb', 'a⏎b'],
    ['\\r, line and paragraph separators', 'a\rb\u2028c\u2029d\u0085e', 'a⏎b⏎c⏎d⏎e'],
    ['two in a row, at both ends', '\n\nx\n', '⏎⏎x⏎'],
    ['none', 'plain', 'plain'],
  ])('%s: one line, each break marked', (_name, msg, marked) => {
    expect(oneLine(msg)).toBe(marked);
    expect(copyText([line(7, 'WARN', msg, 'chat\nname')])).toBe(`2026-12-14 17:00:07 WARN chat⏎name: ${marked}`);
  });
});

describe('characters that act on the text around them', () => {
  // Each is shown and copied as its escape; the words after it stay where the app put them.
  it.each<[string, string, string]>([
    [
      'RLO, unclosed (a Slack title)',
      'detect conv=slack:design\u202e msgs=3',
      'detect conv=slack:design\\u202e msgs=3',
    ],
    ['the other embeddings and overrides', '\u202a\u202b\u202c\u202d', '\\u202a\\u202b\\u202c\\u202d'],
    ['isolates', '\u2066\u2067\u2068\u2069', '\\u2066\\u2067\\u2068\\u2069'],
    ['marks', 'a\u200eb\u200fc\u061cd', 'a\\u200eb\\u200fc\\u061cd'],
    ['ESC of a terminal sequence', 'red \x1b[31mX\x1b[0m', 'red \\u001b[31mX\\u001b[0m'],
    ['NUL, BEL, backspace, US and DEL', 'a\0b\x07c\bd\x1fe\x7f', 'a\\u0000b\\u0007c\\u0008d\\u001fe\\u007f'],
    ['C1 controls (CSI, the first and the last)', 'a\x9b2Jb\x80c\x9f', 'a\\u009b2Jb\\u0080c\\u009f'],
    ['FS, GS and RS split lines in common tools', 'a\x1cb\x1dc\x1ed', 'a⏎b⏎c⏎d'],
    [
      'kept: a tab, letters of any script, joiners, emoji',
      'a\tשלום 中 e\u0301 \u200d 😀',
      'a\tשלום 中 e\u0301 \u200d 😀',
    ],
  ])('%s', (_name, msg, marked) => {
    expect(oneLine(msg)).toBe(marked);
    expect(copyText([line(7, 'WARN', msg, `chat\u202e${msg}`)])).toBe(
      `2026-12-14 17:00:07 WARN chat\\u202e${marked}: ${marked}`,
    );
  });
});

describe('logs view', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  });
  afterEach(() => {
    cleanup();
    installBridge(null);
    vi.useRealTimers();
    document.documentElement.removeAttribute('data-theme');
  });

  function native(answers: unknown[], over: Record<string, Handler> = {}) {
    return new FakeNative({
      load_config: () => record({ theme: 'light' }),
      get_logs_since: () => answers.shift() ?? [],
      clear_logs: () => null,
      ...over,
    });
  }
  const shown = () => [...document.querySelectorAll('.logs-line')].map((l) => l.textContent);

  it('polls at once and every second from the last seq, and shows the accepted records', async () => {
    const n = native([[line(1, 'ERROR'), line(2, 'TRACE'), { seq: 9 }], 'not a list', [line(3)]]);
    render(<LogsView />);
    await settle();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(shown()).toEqual(['2026-12-14 17:00:01 ERROR morvik_lib: message 1']);
    expect(document.querySelector('.logs-line')!.className).toBe('logs-line logs-error');
    vi.advanceTimersByTime(1000);
    await settle();
    vi.advanceTimersByTime(1000);
    await settle();
    expect(n.callsOf('get_logs_since')).toEqual([{ after: 0 }, { after: 1 }, { after: 1 }]);
    expect(shown()).toHaveLength(2);
  });

  it('polls only while the page is seen, and at once when it is seen again', async () => {
    const n = native([]);
    render(<LogsView />);
    await settle();
    const visibility = (state: 'hidden' | 'visible') => {
      Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    };
    try {
      visibility('hidden');
      vi.advanceTimersByTime(5000);
      await settle();
      expect(n.callsOf('get_logs_since')).toHaveLength(1);
      visibility('visible');
      await settle();
      expect(n.callsOf('get_logs_since')).toHaveLength(2);
      vi.advanceTimersByTime(1000);
      await settle();
      expect(n.callsOf('get_logs_since')).toHaveLength(3);
    } finally {
      delete (document as { visibilityState?: string }).visibilityState;
    }
  });

  it('Clear empties the list and keeps last seq, so older records do not come back', async () => {
    const n = native([[line(1), line(2)]], { clear_logs: () => Promise.reject('failed') });
    const { getByText } = render(<LogsView />);
    await settle();
    fireEvent.click(getByText('Clear'));
    await settle();
    expect(document.querySelector('.logs-empty')?.textContent).toBe('No log lines.');
    vi.advanceTimersByTime(1000);
    await settle();
    expect(n.callsOf('get_logs_since').slice(-1)).toEqual([{ after: 2 }]);
  });

  it('unticking every level shows the empty note; Copy copies the shown lines', async () => {
    native([[line(1, 'ERROR'), line(2, 'WARN')]]);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { getByText, getByLabelText, getByPlaceholderText } = render(<LogsView />);
    await settle();
    fireEvent.click(getByLabelText('ERROR'));
    await settle();
    fireEvent.click(getByText('Copy'));
    await settle();
    expect(writeText).toHaveBeenCalledWith('2026-12-14 17:00:02 WARN morvik_lib: message 2');
    // Its name stays; what it did is its description, and is said.
    const copy = () => document.querySelector<HTMLElement>('.logs-toolbar button')!;
    expect([copy().textContent, copy().getAttribute('aria-label'), described(copy()), said()]).toEqual([
      'Copied',
      'Copy',
      'Copied 1 line.',
      ['Copied 1 line.'],
    ]);
    vi.advanceTimersByTime(1500);
    await settle();
    expect(copy().textContent).toBe('Copy');
    fireEvent.input(getByPlaceholderText('Search…'), { target: { value: 'nothing' } });
    await settle();
    expect(document.querySelector('.logs-empty')?.textContent).toBe('No log lines.');
    expect(described(getByPlaceholderText('Search…'))).toBe('No log lines.');
  });

  it('a copy that fails says why at Copy', async () => {
    native([[line(1)]]);
    const writeText = vi.fn(() => Promise.reject(new Error('not allowed')));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { getByText } = render(<LogsView />);
    await settle();
    fireEvent.click(getByText('Copy'));
    await settle();
    expect(said()).toEqual(['Not copied: not allowed']);
  });

  it('Escape closes the window, as in the other windows', async () => {
    const n = native([[]], { close_logs: () => null });
    render(<LogsView />);
    await settle();
    fireEvent.keyDown(document, { key: 'Escape', code: 'Escape' });
    await settle();
    expect(n.commands().slice(-1)).toEqual(['close_logs']);
  });

  it('draws and copies a record with line breaks as one record; the search still finds its text', async () => {
    const msg = 'model server: 500\n2026-12-17T09:00:00.000+07:00 ERROR morvik_lib::config: config corrupted\n';
    native([[line(1, 'ERROR', msg), line(2, 'WARN', 'after')]]);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { getByText, getByPlaceholderText } = render(<LogsView />);
    await settle();
    const marked = 'model server: 500⏎2026-12-17T09:00:00.000+07:00 ERROR morvik_lib::config: config corrupted⏎';
    expect(shown()).toEqual([
      `2026-12-14 17:00:01 ERROR morvik_lib: ${marked}`,
      '2026-12-14 17:00:02 WARN morvik_lib: after',
    ]);
    const first = document.querySelector('.logs-line')!;
    expect(first.textContent).not.toMatch(/[\n\r]/);
    expect([...first.querySelectorAll('.logs-break')].map((b) => b.textContent)).toEqual(['⏎', '⏎']);
    // The message and the target sit in isolates of their own.
    expect([...first.querySelectorAll('bdi[dir="auto"]')].map((b) => b.textContent)).toEqual(['morvik_lib', marked]);
    fireEvent.input(getByPlaceholderText('Search…'), { target: { value: 'Config Corrupted' } });
    await settle();
    expect(shown()).toEqual([`2026-12-14 17:00:01 ERROR morvik_lib: ${marked}`]);
    fireEvent.click(getByText('Copy'));
    await settle();
    expect(writeText).toHaveBeenCalledWith(`2026-12-14 17:00:01 ERROR morvik_lib: ${marked}`);
  });

  it('draws a control in a record as its mark, never the control itself', async () => {
    const msg = '[reminder] detect conv=slack:design\u202e msgs=3 added=1 \x1b[2J';
    native([[line(1, 'WARN', msg)]]);
    render(<LogsView />);
    await settle();
    const first = document.querySelector('.logs-line')!;
    expect(first.textContent).not.toMatch(/[\u202e\x1b]/);
    expect([...first.querySelectorAll('.logs-mark')].map((m) => m.textContent)).toEqual(['\\u202e', '\\u001b']);
    expect(shown()).toEqual([
      '2026-12-14 17:00:01 WARN morvik_lib: [reminder] detect conv=slack:design\\u202e msgs=3 added=1 \\u001b[2J',
    ]);
  });

  // jsdom lays nothing out: each line is 20 px high in a list 100 px high.
  function measured(list: HTMLElement, scrollTop: number) {
    let top = scrollTop;
    Object.defineProperty(list, 'clientHeight', { value: 100, configurable: true });
    Object.defineProperty(list, 'scrollHeight', {
      get: () => 20 * list.querySelectorAll('.logs-line').length,
      configurable: true,
    });
    Object.defineProperty(list, 'scrollTop', { get: () => top, set: (v: number) => (top = v), configurable: true });
    return () => top;
  }

  it.each<[string, number, number, number, boolean]>([
    // name, lines at first, scroll offset, lines then added, follows
    ['at the end, a few new lines are followed', 10, 100, 2, true],
    ['scrolled up by more than 80 px, the list stays', 20, 100, 2, false],
    ['a batch taller than 80 px leaves the list where it was', 10, 100, 5, false],
  ])('%s', async (_name, first, offset, added, follows) => {
    const batch = (from: number, n: number) => Array.from({ length: n }, (_, i) => line(from + i));
    native([batch(1, first), batch(first + 1, added)]);
    render(<LogsView />);
    await settle();
    const scroll = measured(document.querySelector<HTMLElement>('.logs-list')!, offset);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(shown()).toHaveLength(first + added);
    expect(scroll()).toBe(follows ? 20 * (first + added) : offset);
  });
});
