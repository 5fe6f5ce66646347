// The reminders window: today's action items in one tab per chat app, with Done, Remind
// tomorrow, Dismiss and opening the item's conversation.
import { useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorKind, hideWindow, invoke, listen } from '../bridge';
import { chatApp } from '../foundation/chat-apps';
import { useEscapeCloses } from '../foundation/escape';
import { focusLost } from '../foundation/focus';
import { interfaceLanguage } from '../foundation/languages';
import { fileProblem, loadConfig, type FileProblem } from '../foundation/settings';
import { applyTheme } from '../foundation/theme';
import { fill } from '../texts';
import { TextsContext, useTexts } from '../texts/context';
import {
  appOf,
  badgeCount,
  clockFormat,
  headingDate,
  isActionItem,
  itemsOfTab,
  k_tabs,
  keepUnchanged,
  tabForKey,
  visibleItems,
  type ActionItem,
  type Tab,
} from './reminder-items';
import { groupRows, newGrouping } from './reminder-groups';
import { RowGuard } from './reminder-guard';
import { ReminderGroup, rowTexts, type Landing, type RowActions } from './reminder-rows';
import { TasksNote } from './config-note';
import { CheckNote, checkProblem, type CheckProblem } from './reminder-check';
import { failureText } from './settings-types';
import '../styles/reminders.css';

type LoadState = 'loading' | 'ready' | 'error';

// Only the apps reminders follow have a text of their own when they are not installed, which
// the native side answers as an app not found.
export function openErrorText(error: unknown, item: ActionItem, tr: (key: string) => string): string {
  const app = chatApp(appOf(item.source));
  if (errorKind(error) === 'not_found' && app?.reminders) {
    return fill(tr('reminder.open.notInstalled'), { app: app.name });
  }
  return tr('reminder.open.failed');
}

const hideQuietly = () => hideWindow().catch(() => undefined);

export function RemindersView() {
  const [items, setItems] = useState<readonly ActionItem[]>([]);
  const [loadState, setLoadState] = useState<LoadState>('loading');
  const [enabled, setEnabled] = useState(true);
  const [language, setLanguage] = useState('auto');
  const [openError, setOpenError] = useState<string | null>(null);
  // Why the last Done, Remind tomorrow or Dismiss could not be saved; its row stays.
  const [saveError, setSaveError] = useState<string | null>(null);
  // The tasks file while it is there but cannot be used; its tasks are not in the list.
  const [tasksProblem, setTasksProblem] = useState<FileProblem | null>(null);
  // Why the last check for new tasks could not be read, until one reads.
  const [lastCheck, setLastCheck] = useState<CheckProblem | null>(null);
  const [tab, setTab] = useState<Tab>('all');
  // What the last Done, Remind tomorrow or Dismiss did, said with the control the focus goes to.
  const [didSay, setDidSay] = useState('');
  // The control it is said on: a new element, described by it until the focus moves on.
  const [landing, setLanding] = useState<{ ids: number[]; n: number } | null>(null);
  const landings = useRef(0);
  const tabFocus = useRef(false);
  const languageRef = useRef(language);
  const tabRefs = useRef<Partial<Record<Tab, HTMLButtonElement | null>>>({});
  const alive = useRef(true);
  const focusOnShow = useRef(true);
  const [shows, setShows] = useState(0);
  const tr = useTexts(language);
  const look = useContext(TextsContext);

  // Overlapping loads are not queued: each applies its own result when it ends.
  const load = useCallback(() => {
    setOpenError(null);
    // A failed question about the file leaves the list to be shown without the note.
    const problem = invoke<unknown>('action_items_problem').then(fileProblem, () => null);
    const check = invoke<unknown>('reminder_check_problem').then(checkProblem, () => null);
    Promise.all([invoke<unknown>('list_reminders'), loadConfig(), problem, check])
      .then(
        ([reply, config, file, checked]) => {
          if (!alive.current) return;
          if (!Array.isArray(reply)) throw new Error('list_reminders: not a list');
          setTasksProblem(file);
          setLastCheck(checked);
          const next = reply.filter(isActionItem);
          setItems((earlier) => keepUnchanged(earlier, next));
          setEnabled(config.reminder.enabled);
          languageRef.current = config.language;
          setLanguage(config.language);
          applyTheme(config.theme);
          setLoadState('ready');
        },
        () => {
          if (!alive.current) return;
          setLoadState('error');
          // A tasks file whose read fails is why the list is not loaded: its note says so.
          void problem.then((file) => alive.current && setTasksProblem(file));
        },
      )
      .catch(() => alive.current && setLoadState('error'));
  }, []);

  useEffect(() => {
    alive.current = true;
    load();
    const unlisten = ['reminder-shown', 'action-items-changed', 'config-changed'].map((e) => listen(e, load));
    unlisten.push(
      listen('reminder-shown', () => {
        if (!alive.current) return;
        setSaveError(null);
        focusOnShow.current = true;
        setShows((n) => n + 1);
      }),
    );
    return () => {
      alive.current = false;
      for (const u of unlisten) u.then((f) => f()).catch(() => undefined);
    };
  }, [load]);

  useEscapeCloses(hideQuietly);

  const [guard] = useState(() => new RowGuard());
  // Made once: the rows' props must not change when nothing about them did.
  const actions = useMemo<RowActions>(() => {
    const without = (id: number) => setItems((list) => list.filter((i) => i.id !== id));
    const failed = (item: ActionItem) => (e: unknown) => {
      const why = failureText(e);
      if (alive.current && guard.tells(item.id, e)) setSaveError(why);
      load();
    };
    // Each action of a row waits for the one on its way.
    const once =
      (act: (item: ActionItem) => Promise<unknown>) =>
      (item: ActionItem, clicks: number): void => {
        if (guard.begin(item.id, clicks)) void act(item).finally(() => guard.end(item.id));
      };
    // Said where the focus lands: the row itself when it stays, else the row that takes its
    // place, else the one before, else the active tab.
    // A row that stays may still leave with the reload (an item deferred leaves today's list).
    const said = (key: string, item: ActionItem, stays: boolean) => {
      const rows = [...(list.current?.querySelectorAll<HTMLElement>('.reminder-row') ?? [])];
      const at = rows.findIndex((r) => r.dataset.id === String(item.id));
      const order = [...(stays ? [rows[at]] : []), rows[at + 1], rows[at - 1]];
      setDidSay(fill(look(languageRef.current, key) ?? '', { item: item.description }));
      const ids = order.flatMap((r) => (r?.dataset.id !== undefined ? [Number(r.dataset.id)] : []));
      setLanding({ ids, n: ++landings.current });
    };
    const complete = (cmd: 'complete_reminder' | 'dismiss_reminder') =>
      once((item) =>
        invoke(cmd, { id: item.id }).then(() => {
          guard.removed(item.id);
          if (!alive.current) return;
          setSaveError(null);
          said(cmd === 'complete_reminder' ? 'reminder.said.done' : 'reminder.said.dismissed', item, false);
          without(item.id);
        }, failed(item)),
      );
    return {
      done: complete('complete_reminder'),
      dismiss: complete('dismiss_reminder'),
      // The item stays with its new count until the reload that the command's broadcast causes.
      defer: once((item) =>
        invoke<unknown>('defer_reminder', { id: item.id }).then((count) => {
          if (!alive.current || typeof count !== 'number') return;
          setSaveError(null);
          said('reminder.said.deferred', item, true);
          const counted = (i: ActionItem) => (i.id === item.id ? { ...i, deferredCount: count } : i);
          setItems((list) => list.map(counted));
        }, failed(item)),
      ),
      open: once((item) =>
        invoke('open_conversation', { source: item.source }).then(
          () => alive.current && setOpenError(null),
          (e: unknown) => {
            if (!alive.current) return;
            const trNow = (key: string) => look(languageRef.current, key) ?? '';
            setOpenError(openErrorText(e, item, trNow));
          },
        ),
      ),
    };
  }, [guard, load, look]);
  // Keyed by the language the texts are in: "auto" and "en" share one set.
  const code = interfaceLanguage(language);
  const texts = useMemo(() => rowTexts((key) => look(code, key) ?? ''), [look, code]);
  const clock = useMemo(() => clockFormat(code), [code]);
  const visible = useMemo(() => visibleItems(items), [items]);
  const shown = useMemo(() => itemsOfTab(visible, tab), [visible, tab]);
  const grouping = useRef(newGrouping());
  const groups = useMemo(() => groupRows(grouping.current, items, shown), [items, shown]);
  // Where what the last action did is said: the first of its rows still shown, else the tab.
  const landed = useMemo<Landing | null>(() => {
    if (landing === null) return null;
    const to = landing.ids.find((id) => shown.some((i) => i.id === id));
    return { to: to ?? 'tab', n: landing.n };
  }, [landing, shown]);

  // A row that goes away with the focus in it (Done, Dismiss, or a reload after Remind tomorrow)
  // hands the focus to the row that takes its place, else the one before, else the active tab.
  const list = useRef<HTMLDivElement>(null);
  const focusedRow = useRef<number | null>(null);
  const onFocusIn = (e: FocusEvent) => {
    guard.focused(e.target);
    // Said once: no other control, nor this one later, keeps it.
    if (
      landing !== null &&
      (e.target as Element).getAttribute?.('aria-describedby')?.includes('reminder-did') !== true
    ) {
      setLanding(null);
      setDidSay('');
    }
    const row = e.target instanceof Element ? e.target.closest('.reminder-row') : null;
    const rows = row ? [...(list.current?.querySelectorAll('.reminder-row') ?? [])] : [];
    focusedRow.current = row ? rows.indexOf(row) : null;
  };
  useLayoutEffect(() => {
    const at = focusedRow.current;
    if (at === null || !focusLost(document)) return;
    const opens = list.current?.querySelectorAll<HTMLElement>('.reminder-row .reminder-open') ?? [];
    const next = opens[Math.min(at, opens.length - 1)] ?? tabRefs.current[tab];
    next?.focus();
    guard.handedOn(next ?? null);
  }, [shown, tab, landing]);
  // A tab chosen is drawn anew (it says whether its list is empty): the new one takes the focus.
  useLayoutEffect(() => {
    if (!tabFocus.current) return;
    tabFocus.current = false;
    tabRefs.current[tab]?.focus();
  }, [tab]);

  // The window opens with the focus on its first row, else on the active tab: once the first
  // load has drawn the page, and again after each show.
  useLayoutEffect(() => {
    if (!focusOnShow.current || loadState === 'loading') return;
    focusOnShow.current = false;
    const first = list.current?.querySelector<HTMLElement>('.reminder-row .reminder-open');
    (first ?? tabRefs.current[tab])?.focus();
  }, [loadState, shows, tab]);

  // What the last action did stays with the tab it was said on.
  const choose = (to: Tab) => {
    tabFocus.current = true;
    setLanding(null);
    setDidSay('');
    setTab(to);
  };
  const onTabKey = (e: KeyboardEvent, current: Tab) => {
    const to = tabForKey(current, e.key);
    if (to === null) return;
    e.preventDefault();
    choose(to);
  };
  const empty = loadState === 'ready' && shown.length === 0;

  if (loadState === 'loading') {
    return (
      <main class="reminder">
        <p class="note info">{tr('reminder.loading')}</p>
      </main>
    );
  }

  return (
    <main class="reminder" onFocusIn={onFocusIn}>
      <h1>{`📋 ${tr('reminder.heading')} — ${headingDate(new Date(), language)}`}</h1>
      <div class="reminder-tabs" role="tablist" aria-label={tr('reminder.tabs')}>
        {k_tabs.map((id) => {
          const count = badgeCount(visible, id);
          const active = id === tab;
          return (
            <button
              type="button"
              role="tab"
              // A new element when its count or language changes: the desktop's screen reader
              // keeps the text it first read.
              key={`${id}|${count}|${code}|${active && empty}|${active && landed?.to === 'tab' ? landed.n : 0}`}
              id={`reminder-tab-${id}`}
              ref={(el) => {
                tabRefs.current[id] = el;
              }}
              class={active ? 'reminder-tab active' : 'reminder-tab'}
              aria-selected={active}
              aria-describedby={
                active
                  ? [landed?.to === 'tab' && 'reminder-did', empty && 'reminder-empty'].filter(Boolean).join(' ') ||
                    undefined
                  : undefined
              }
              tabIndex={active ? 0 : -1}
              onClick={() => choose(id)}
              onKeyDown={(e) => onTabKey(e, id)}
            >
              <span>{id === 'all' ? tr('reminder.filter.all') : chatApp(id)?.name}</span>
              {count > 0 && <span class="reminder-tab-badge">{count}</span>}
            </button>
          );
        })}
      </div>
      {!enabled && (
        <p class="note info reminder-paused">
          {tr('reminder.paused')}{' '}
          <button type="button" onClick={() => invoke('open_settings').catch(() => undefined)}>
            {tr('reminder.openSettings')}
          </button>
        </p>
      )}
      {loadState === 'error' && (
        <p class="note err">
          {tr('reminder.error')}{' '}
          <button type="button" onClick={load}>
            {tr('reminder.retry')}
          </button>
        </p>
      )}
      <TasksNote problem={tasksProblem} language={language} />
      <CheckNote problem={lastCheck} language={language} />
      {openError !== null && <p class="note err">{openError}</p>}
      {saveError !== null && (
        <p class="note err" role="alert">
          {fill(tr('reminder.saveFailed'), { reason: saveError })}
        </p>
      )}
      <p class="sr-only" id="reminder-did">
        {didSay}
      </p>
      {/* Drawn anew in another language: the desktop's screen reader keeps the text it first
          read of a control changed in place. */}
      {/* An empty list is a stop of its own, said with its note. */}
      <div
        class="reminder-list"
        key={`${code}|${tab}|${empty}`}
        ref={list}
        role="tabpanel"
        aria-labelledby={`reminder-tab-${tab}`}
        {...(empty && { tabIndex: 0, 'aria-describedby': 'reminder-empty' })}
      >
        {empty && (
          <p class="note info" id="reminder-empty">
            {tr('reminder.empty')}
          </p>
        )}
        {groups.map((g) => (
          <ReminderGroup key={g.key} items={g.items} texts={texts} clock={clock} actions={actions} landing={landed} />
        ))}
      </div>
    </main>
  );
}
