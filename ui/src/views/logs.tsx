// The logs window: polls the native log buffer every second while shown and shows its records, newest at
// the bottom, with level filters, a search, copy and clear. Its words are fixed English.
import { Fragment } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Said, useSaying } from '../components/said';
import { useEscapeCloses } from '../foundation/escape';
import { onPageShown, pageShown } from '../foundation/page-shown';
import { loadConfig } from '../foundation/settings';
import { applyTheme } from '../foundation/theme';
import {
  copyText,
  filterLogs,
  isLogRecord,
  k_break_mark,
  k_levels,
  markActing,
  mergeLogs,
  splitAtBreaks,
  type LogState,
} from './log-lines';
import '../styles/logs.css';

export const k_poll_ms = 1000;
const closeLogs = () => invoke('close_logs').catch(() => undefined);
const k_no_lines = 'No log lines.';
const k_copied_ms = 1500;
const k_follow_px = 80;

// A record's own text on one line, each line break in it drawn as the mark and each control
// as its escape, so that nothing in an outside value (a right-to-left override, an escape
// sequence) can reorder or hide the words around it; isolated, so a right-to-left letter in it
// cannot reorder the words around it either.
function RecordText({ text }: { text: string }) {
  const lines = splitAtBreaks(text);
  return (
    <bdi dir="auto">
      {lines.map((line, i) => (
        <Fragment key={i}>
          {i > 0 && <span class="logs-break">{k_break_mark}</span>}
          {markActing(line).map((piece, j) =>
            piece.mark ? (
              <span key={j} class="logs-mark">
                {piece.text}
              </span>
            ) : (
              piece.text
            ),
          )}
        </Fragment>
      ))}
    </bdi>
  );
}

export function LogsView() {
  const [state, setState] = useState<LogState>({ lines: [], lastSeq: 0 });
  const stateRef = useRef(state);
  const [enabled, setEnabled] = useState<ReadonlySet<string>>(() => new Set(k_levels));
  const [search, setSearch] = useState('');
  const [copied, setCopied] = useState(false);
  const [answered, setAnswered] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const alive = useRef(true);

  const update = (next: LogState) => {
    stateRef.current = next;
    setState(next);
  };

  useEffect(() => {
    alive.current = true;
    loadConfig().then(
      (c) => alive.current && applyTheme(c.theme),
      () => undefined,
    );
    // Polls do not wait for each other; the merge keeps the list ordered and free of repeats.
    const poll = () =>
      invoke<unknown>('get_logs_since', { after: stateRef.current.lastSeq }).then(
        (reply) => {
          if (!alive.current || !Array.isArray(reply)) return;
          update(mergeLogs(stateRef.current, reply.filter(isLogRecord)));
          setAnswered(true);
        },
        () => undefined,
      );
    // Only while the window is seen: a show polls at once, so it is current when it appears.
    let timer: ReturnType<typeof setInterval> | undefined;
    const follow = (shown: boolean) => {
      clearInterval(timer);
      timer = undefined;
      // Each show says an empty list again, once its first poll has answered.
      setAnswered(false);
      if (!shown) return;
      void poll();
      timer = setInterval(poll, k_poll_ms);
    };
    follow(pageShown());
    const unwatch = onPageShown(follow);
    return () => {
      alive.current = false;
      unwatch();
      clearInterval(timer);
      clearTimeout(copyTimer.current);
    };
  }, []);

  const shown = useMemo(() => filterLogs(state.lines, enabled, search), [state.lines, enabled, search]);

  // An empty list is said where the user is (the search being typed keeps its caret), or, as
  // the window opens, in its place; once a poll has answered, never for the empty list drawn
  // before it.
  const emptied = useSaying();
  const empty = answered && shown.length === 0;
  const saidEmpty = useRef(false);
  useLayoutEffect(() => {
    if (empty === saidEmpty.current) return;
    saidEmpty.current = empty;
    emptied.say(empty ? k_no_lines : '');
  }, [empty]);
  // The window holds no window permission: the program closes it.
  useEscapeCloses(closeLogs);

  // Measured after the new lines are laid out, so a tall batch leaves the list where it was.
  useLayoutEffect(() => {
    const el = list.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < k_follow_px) el.scrollTop = el.scrollHeight;
  }, [shown]);

  const toggle = (level: string, on: boolean) =>
    setEnabled((prev) => {
      const next = new Set(prev);
      if (on) next.add(level);
      else next.delete(level);
      return next;
    });

  // What Copy did is said at it: the lines copied, or why not.
  const copiedSaid = useSaying();
  const copy = () => {
    const lines = shown.length;
    const wrote = navigator.clipboard?.writeText(copyText(shown)) ?? Promise.reject(new Error('no clipboard'));
    wrote.then(
      () => {
        if (!alive.current) return;
        setCopied(true);
        copiedSaid.say(`Copied ${lines} ${lines === 1 ? 'line' : 'lines'}.`);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), k_copied_ms);
      },
      (e: unknown) => {
        if (!alive.current) return;
        setCopied(false);
        copiedSaid.say(`Not copied: ${e instanceof Error ? e.message : String(e)}`);
      },
    );
  };

  // Last seq stays, so later polls bring only records newer than the last one seen.
  const clear = () => {
    const empty = () => alive.current && update({ ...stateRef.current, lines: [] });
    invoke('clear_logs').then(empty, empty);
  };

  return (
    <main class="logs">
      <div class="logs-toolbar">
        <div class="logs-levels">
          {k_levels.map((level) => (
            <label class="logs-level" key={level}>
              <input
                type="checkbox"
                checked={enabled.has(level)}
                onChange={(e) => toggle(level, e.currentTarget.checked)}
              />
              {level}
            </label>
          ))}
        </div>
        <input
          class="logs-search"
          type="text"
          key={emptied.key('search')}
          {...emptied.at('search')}
          aria-label="Search"
          placeholder="Search…"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
        />
        {/* Its name stays Copy: what it did is its description. */}
        <button type="button" key={copiedSaid.key('copy')} {...copiedSaid.at()} aria-label="Copy" onClick={copy}>
          {copied ? 'Copied' : 'Copy'}
        </button>
        <Said saying={copiedSaid} region={false} />
        <button type="button" key={emptied.key('clear')} {...emptied.at('clear')} onClick={clear}>
          Clear
        </button>
      </div>
      <div class="logs-list" ref={list}>
        {shown.length === 0 ? (
          <Said saying={emptied} shown={<div class="logs-empty">{k_no_lines}</div>} />
        ) : (
          shown.map((l) => (
            <div key={l.seq} class={`logs-line logs-${l.level.toLowerCase()}`}>
              <span class="logs-ts">{l.ts}</span> <span class="logs-lvl">{l.level}</span>{' '}
              <span class="logs-target">
                <RecordText text={l.target} />
              </span>
              :{' '}
              <span class="logs-msg">
                <RecordText text={l.msg} />
              </span>
            </div>
          ))
        )}
      </div>
    </main>
  );
}
