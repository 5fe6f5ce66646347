import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { installBridge, type ErrorKind } from '../src/bridge';
import { chatApp, k_reminder_apps } from '../src/foundation/chat-apps';
import {
  appOf,
  badgeCount,
  clockFormat,
  clockTime,
  headingDate,
  k_tabs,
  keepUnchanged,
  neighbourTab,
  visibleItems,
  type ActionItem,
} from '../src/views/reminder-items';
import { groupRows, k_group_size, newGrouping } from '../src/views/reminder-groups';
import { DescriptionLine } from '../src/views/reminder-rows';
import { k_double_press_ms } from '../src/foundation/focus';
import { RemindersView } from '../src/views/reminders';
import { deferred, described, FakeNative, failWith, record, settle, type Handler } from './fake-views';

afterEach(() => {
  cleanup();
  installBridge(null);
  document.documentElement.removeAttribute('data-theme');
});

// 17:07 local time, whatever the machine's zone.
const k_detected = new Date(2026, 11, 14, 17, 7).getTime() / 1000;

function item(id: number, source: string, over: Partial<ActionItem> = {}): ActionItem {
  return {
    id,
    description: `task ${id}`,
    source,
    assigner: '',
    deadline: '',
    detectedAt: k_detected,
    status: 'pending',
    deferredCount: 0,
    ...over,
  };
}

const k_last_app = k_reminder_apps[k_reminder_apps.length - 1];

const k_items = [
  item(1, 'slack:general', { assigner: 'Ann', deadline: 'Friday 5pm' }),
  item(2, 'zalo:Team', { deferredCount: 2 }),
  item(3, 'sim:Demo'),
  item(4, 'slack:random', { status: 'cancelled' }),
  item(5, 'whatsapp:Binh'),
];

describe('reminder item rules', () => {
  it('shows neither Simulator nor cancelled items, and counts only what it shows', () => {
    const visible = visibleItems(k_items);
    expect(visible.map((i) => i.id)).toEqual([1, 2, 5]);
    expect(['all', 'slack', 'zalo', 'whatsapp'].map((t) => badgeCount(visible, t as never))).toEqual([0, 1, 1, 1]);
    expect([appOf('slack:a:b'), appOf('zalo')]).toEqual(['slack', 'zalo']);
  });

  it.each([
    ['en', '12/14'],
    ['auto', '12/14'],
    ['fr-CA', '12/14'],
    ['de', '14/12'],
    ['vi', '14/12'],
    ['th', '14/12'],
  ])('the heading date in %s reads %s', (language, text) => {
    expect(headingDate(new Date(2026, 11, 14, 9, 0), language)).toBe(text);
  });

  it.each([
    ['en', /^5:07\sPM$/u],
    ['auto', /^5:07\sPM$/u],
    ['de', /^17:07$/],
    ['fr', /^17:07$/],
    ['vi', /^17:07$/],
  ])('the detection time in %s matches %s', (language, form) => {
    expect(clockTime(clockFormat(language), k_detected)).toMatch(form);
  });

  it.each<[string, string, string, string[]]>([
    ['', 'send it', '⚠️ “send it”', ['send it']],
    ['Ann', 'send it', '⚠️ @Ann: “send it”', ['Ann', 'send it']],
    // A right-to-left override stays inside its own value.
    ['\u202ELinh', 'send \u202Eit', '⚠️ @\u202ELinh: “send \u202Eit”', ['\u202ELinh', 'send \u202Eit']],
  ])('writes the assigner %j and quotes the description %j, each isolated', (assigner, description, line, isolated) => {
    const { container } = render(<DescriptionLine item={{ assigner, description }} />);
    expect(container.textContent).toBe(line);
    expect([...container.querySelectorAll('bdi[dir="auto"]')].map((b) => b.textContent)).toEqual(isolated);
  });

  // Each case: the reloaded list, for each of its items whether the earlier object is kept, and
  // whether the earlier list itself comes back.
  const [a, b] = [item(1, 'slack:a'), item(2, 'zalo:b')];
  it.each([
    ['the same items', [a, b], [true, true], true],
    ['one changed', [a, { ...b, deferredCount: 1 }], [true, false], false],
    ['one gone', [b], [true], false],
    ['one new', [a, item(3, 'slack:c'), b], [true, false, true], false],
    ['the order turned', [b, a], [true, true], false],
    ['an id reused', [{ ...a, description: 'other' }, b], [false, true], false],
  ])('a reload with %s keeps the unchanged items', (_name, next, kept, whole) => {
    const earlier = structuredClone([a, b]);
    const byId = new Map(earlier.map((i) => [i.id, i]));
    const out = keepUnchanged(earlier, structuredClone(next));
    expect(out).toEqual(next);
    expect(out.map((i) => i === byId.get(i.id))).toEqual(kept);
    expect(out === earlier).toBe(whole);
  });

  it('keeps each row in its group while it is listed, and fills the groups in order', () => {
    const g = newGrouping();
    const of = (ids: number[]) => ids.map((id) => item(id, 'slack:a'));
    const runs = (listed: number[], shown = listed) =>
      groupRows(g, of(listed), of(shown), 3).map((r) => `${r.key}:${r.items.map((i) => i.id)}`);
    // Each step: the listed ids (and the shown ones when they differ), then the runs drawn.
    const all = [9, 2, 3, 10, 4, 5, 6, 11, 7, 8];
    const steps: [number[], number[] | undefined, string[]][] = [
      [[1, 2, 3, 4, 5, 6, 7], undefined, ['0:1,2,3', '1:4,5,6', '2:7']],
      [[2, 3, 4, 5, 6, 7], undefined, ['0:2,3', '1:4,5,6', '2:7']],
      // A new row joins the group before it while that one has room, else gets its own.
      [[9, 2, 3, 4, 5, 6, 7, 8], undefined, ['3:9', '0:2,3', '1:4,5,6', '2:7,8']],
      [all, undefined, ['3:9', '0:2,3,10', '1:4,5,6', '4:11', '2:7,8']],
      // A filtered view draws runs of the same groups; a reordering splits one under new keys.
      [all, [3, 5, 8], ['0:3', '1:5', '2:8']],
      [[4, 2, 5], undefined, ['1:4', '0:2', '1.1:5']],
      // Rows no longer listed leave their group, which then has room again.
      [[4, 5, 12, 13], undefined, ['1:4,5,12', '5:13']],
    ];
    for (const [listed, shown, drawn] of steps) expect(runs(listed, shown)).toEqual(drawn);
    expect([...g.groupOf.keys()].sort((a, b) => a - b)).toEqual([4, 5, 12, 13]);
    expect(Object.fromEntries(g.members)).toEqual({ 1: 3, 5: 1 });
  });

  it('has one tab per app reminders follow, and wraps around them', () => {
    expect(k_tabs).toEqual(['all', ...k_reminder_apps]);
    expect(k_tabs).toEqual(expect.arrayContaining(['slack', 'zalo', 'whatsapp']));
    expect(k_tabs).not.toContain('sim');
    expect(neighbourTab(k_last_app, 1)).toBe('all');
    expect(neighbourTab('all', -1)).toBe(k_last_app);
    expect(neighbourTab('all', 1)).toBe(k_reminder_apps[0]);
  });
});

function native(
  over: Record<string, Handler> = {},
  items: unknown = k_items,
  config = record({ reminder: { enabled: true, time: '17:30' } }),
) {
  return new FakeNative({ list_reminders: () => items, load_config: () => config, ...over });
}

async function mount() {
  const view = render(<RemindersView />);
  await settle();
  return view;
}

// A pointer's press: the focus moves to the control, then it is clicked.
const press = (el: HTMLElement) => {
  el.focus();
  fireEvent.click(el);
};

const rows = () => [...document.querySelectorAll('.reminder-row .reminder-desc')].map((d) => d.textContent);
const tabs = () => [...document.querySelectorAll<HTMLButtonElement>('[role="tab"]')];
// The tabs' names in table order, each with its badge count when it has one.
const tabNames = (badges: Record<string, number> = {}) => [
  'All',
  ...k_reminder_apps.map((id) => `${chatApp(id)!.name}${badges[id] ?? ''}`),
];

describe('reminders view', () => {
  it('lists the items with their meta line, tabs and badges', async () => {
    native();
    const { getByText } = await mount();
    expect(document.querySelector('h1')!.textContent).toMatch(/^📋 Action Items — \d\d\/\d\d$/);
    expect(tabs().map((t) => t.textContent)).toEqual(tabNames({ slack: 1, zalo: 1, whatsapp: 1 }));
    expect(rows()).toEqual(['⚠️ @Ann: “task 1”', '⚠️ “task 2”', '⚠️ “task 5”']);
    const meta = [...document.querySelectorAll('.reminder-meta')].map((m) => [...m.children].map((c) => c.textContent));
    expect(meta[0]).toEqual([
      '⏰ Friday 5pm',
      'slack:general',
      expect.stringMatching(/^Detected 5:07\sPM$/u),
      'Not completed',
    ]);
    expect(meta[1]).toEqual(['zalo:Team', expect.stringMatching(/^Detected /), 'Not completed', 'deferred 2×']);
    fireEvent.click(getByText('Zalo'));
    await settle();
    expect(rows()).toEqual(['⚠️ “task 2”']);
    expect(document.querySelector('[role="tabpanel"]')!.getAttribute('aria-labelledby')).toBe('reminder-tab-zalo');
  });

  it('an empty reply shows the empty note on every tab', async () => {
    native({}, []);
    const { getByText } = await mount();
    expect(tabs().map((t) => t.textContent)).toEqual(tabNames());
    for (const name of tabNames()) {
      fireEvent.click(tabs().find((t) => t.textContent === name)!);
      await settle();
      expect(getByText('No action items right now.')).toBeTruthy();
    }
  });

  it('arrow keys move between the tabs and the focus, wrapping at the ends; Home and End go to the ends', async () => {
    native();
    await mount();
    expect(document.querySelector('[role="tablist"]')!.getAttribute('aria-label')).toBe('Filter by app');
    fireEvent.keyDown(tabs()[0], { key: 'ArrowLeft' });
    await settle();
    const last = tabs().length - 1;
    expect(document.activeElement?.id).toBe(`reminder-tab-${k_last_app}`);
    expect(tabs()[last].getAttribute('aria-selected')).toBe('true');
    expect(tabs().map((t) => t.tabIndex)).toEqual(tabs().map((_, i) => (i === last ? 0 : -1)));
    fireEvent.keyDown(tabs()[last], { key: 'ArrowRight' });
    await settle();
    expect(document.activeElement?.id).toBe('reminder-tab-all');
    for (const [at, key, want] of [
      [0, 'End', k_last_app],
      [last, 'Home', 'all'],
      [1, 'End', k_last_app],
    ] as const) {
      const pressed = fireEvent.keyDown(tabs()[at], { key });
      await settle();
      expect([pressed, document.activeElement?.id, tabs().find((t) => t.tabIndex === 0)?.id]).toEqual([
        false,
        `reminder-tab-${want}`,
        `reminder-tab-${want}`,
      ]);
    }
    // Other keys are left to the page.
    expect(fireEvent.keyDown(tabs()[0], { key: 'PageDown' })).toBe(true);
  });

  it('opens with the focus on the first row, else on the active tab, at each show', async () => {
    let items: unknown = k_items;
    const n = native({ list_reminders: () => items });
    await mount();
    expect(document.activeElement?.querySelector('.sr-only')?.textContent).toMatch(
      /^Open conversation: @Ann: task 1\. Friday 5pm\./,
    );
    (document.activeElement as HTMLElement).blur();
    items = [];
    n.fire('reminder-shown');
    await settle();
    expect(document.activeElement?.id).toBe('reminder-tab-all');
  });

  it('shows the page in the settings language and theme, and reloads on the three events', async () => {
    let config = record({ language: 'de', theme: 'dark', reminder: { enabled: false, time: '17:30' } });
    const n = native({ load_config: () => config, open_settings: () => null });
    const { getByText } = await mount();
    expect(document.querySelector('h1')!.textContent).toMatch(/\d\d\/\d\d$/);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(getByText(/^Erinnerungen sind pausiert/)).toBeTruthy();
    fireEvent.click(getByText('Einstellungen öffnen'));
    config = record({ language: 'en', reminder: { enabled: true, time: '17:30' } });
    for (const event of ['reminder-shown', 'action-items-changed', 'config-changed']) n.fire(event);
    await settle();
    expect(n.callsOf('list_reminders')).toHaveLength(4);
    expect(n.commands()).toContain('open_settings');
    expect(document.querySelector('.r-done [aria-hidden="true"]')!.textContent).toBe('✅ Done');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('Done and Dismiss drop the item at once; a failure reloads', async () => {
    let list: unknown = k_items;
    const n = native({
      list_reminders: () => list,
      complete_reminder: () => null,
      dismiss_reminder: failWith('reminder not found', 'not_found'),
    });
    const { getAllByText } = await mount();
    press(getAllByText(/Done$/)[0].closest('button')!);
    await settle();
    expect(n.callsOf('complete_reminder')).toEqual([{ id: 1 }]);
    expect(rows()).toEqual(['⚠️ “task 2”', '⚠️ “task 5”']);
    list = [item(5, 'whatsapp:Binh')];
    press(getAllByText(/Dismiss$/)[0].closest('button')!);
    await settle();
    expect(n.callsOf('list_reminders')).toHaveLength(2);
    expect(rows()).toEqual(['⚠️ “task 5”']);
  });

  it('names each row control with its item, in the page language, and a Done hands the focus on', async () => {
    native({ complete_reminder: () => null, dismiss_reminder: () => null }, k_items, record({ language: 'de' }));
    const { getByRole } = await mount();
    const names = (desc: string) => {
      const row = [...document.querySelectorAll('.reminder-row')].find((r) => r.textContent!.includes(desc))!;
      return [...row.querySelectorAll('button')].map(
        (b) => b.getAttribute('aria-label') ?? b.querySelector('.sr-only')?.textContent,
      );
    };
    expect(names('“task 2”')).toEqual([
      'Gespräch öffnen: task 2. zalo:Team. Erkannt 17:07. Nicht erledigt. 2× verschoben',
      'Erledigt: task 2',
      'Morgen erinnern: task 2',
      'Verwerfen: task 2',
    ]);
    // Done on the first row: the focus goes to the row that takes its place; on the last row
    // left, to the tab once no row is left. Each press comes a moment after the last: one right
    // after a hand-on is taken as a double press.
    vi.useFakeTimers({ toFake: ['Date'] });
    const done = (id: number) => getByRole('button', { name: `Erledigt: task ${id}` });
    const focused = () => {
      const el = document.activeElement!;
      return el.getAttribute('aria-label') ?? (el.id || el.querySelector('.reminder-desc')?.textContent);
    };
    // What it did is said there alone, with the empty list's note on the tab.
    for (const [id, then, says] of [
      [1, '⚠️ “task 2”', 'Als erledigt markiert: task 1'],
      [5, '⚠️ “task 2”', 'Als erledigt markiert: task 5'],
      [2, 'reminder-tab-all', 'Als erledigt markiert: task 2 Gerade keine Aufgaben.'],
    ] as const) {
      vi.advanceTimersByTime(k_double_press_ms);
      done(id).focus();
      fireEvent.click(done(id));
      await settle();
      expect(focused(), `after Done on task ${id}`).toBe(then);
      expect([
        described(document.activeElement!),
        document.querySelectorAll('[aria-describedby~="reminder-did"]').length,
      ]).toEqual([says, 1]);
    }
    vi.useRealTimers();
    // Once the focus moves on, no control keeps it.
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    await settle();
    expect([
      document.querySelectorAll('[aria-describedby~="reminder-did"]').length,
      document.getElementById('reminder-did')?.textContent,
    ]).toEqual([0, '']);
    expect(described(document.activeElement!)).toBe('Gerade keine Aufgaben.');
  });

  it('a double press acts once: on its own row while the first is on its way, never on the next row', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const answer = deferred();
    const n = native({ dismiss_reminder: () => answer.promise, open_conversation: () => null });
    const { getByRole, queryByRole } = await mount();
    const dismiss = getByRole('button', { name: 'Dismiss: task 1' });
    dismiss.focus();
    fireEvent.click(dismiss);
    fireEvent.click(dismiss);
    fireEvent.click(getByRole('button', { name: 'Done: task 1' }));
    await settle();
    expect([n.callsOf('dismiss_reminder'), n.callsOf('complete_reminder')]).toEqual([[{ id: 1 }], []]);
    answer.resolve(null);
    await settle();
    // The focus went on to the next row; a second press 30 ms after the first does not open it.
    const next = document.activeElement as HTMLElement;
    expect(next.querySelector('.reminder-desc')?.textContent).toBe('⚠️ “task 2”');
    vi.advanceTimersByTime(30);
    fireEvent.click(next);
    // Nor does the second click of a double click; a single click is meant, and so is a key
    // press a moment later.
    fireEvent.click(next, { detail: 2 });
    await settle();
    expect(n.callsOf('open_conversation')).toEqual([]);
    fireEvent.click(next, { detail: 1 });
    await settle();
    vi.advanceTimersByTime(k_double_press_ms);
    fireEvent.click(next);
    await settle();
    expect(n.callsOf('open_conversation')).toEqual([{ source: 'zalo:Team' }, { source: 'zalo:Team' }]);
    expect(queryByRole('alert')).toBeNull();
    // A press the user aimed, by moving the focus themselves, counts at once.
    getByRole('button', { name: 'Dismiss: task 2' }).focus();
    fireEvent.click(getByRole('button', { name: 'Dismiss: task 2' }));
    await settle();
    const mine = getByRole('button', { name: 'Dismiss: task 5' });
    mine.focus();
    fireEvent.click(mine);
    await settle();
    expect(n.callsOf('dismiss_reminder')).toEqual([{ id: 1 }, { id: 2 }, { id: 5 }]);
    vi.useRealTimers();
  });

  it('a "reminder not found" is told, unless this window removed that item itself', async () => {
    // The native side knows the item is gone; a second save of it, late, echoes that.
    vi.useFakeTimers({ toFake: ['Date'] });
    const n = native({ complete_reminder: () => null, dismiss_reminder: failWith('reminder not found', 'not_found') });
    const { getByRole, queryByRole } = await mount();
    const late = getByRole('button', { name: 'Dismiss: task 1' });
    press(getByRole('button', { name: 'Done: task 1' }));
    await settle();
    // A press that reached the row's button before it went away, and came a moment later.
    vi.advanceTimersByTime(k_double_press_ms);
    late.click();
    await settle();
    expect(n.callsOf('dismiss_reminder')).toEqual([{ id: 1 }]);
    expect(queryByRole('alert')).toBeNull();
    press(getByRole('button', { name: 'Dismiss: task 2' }));
    await settle();
    expect(getByRole('alert').textContent).toBe("Couldn't save that change: reminder not found");
    vi.useRealTimers();
  });

  it.each([
    ['Done', 'complete_reminder'],
    ['Remind tomorrow', 'defer_reminder'],
    ['Dismiss', 'dismiss_reminder'],
  ])('%s whose save fails keeps the row and says why until an action succeeds', async (label, cmd) => {
    const why = 'commit action items: /cfg/action_items.json: Is a directory';
    let answer: Handler = failWith(why);
    const n = native({ [cmd]: (a) => answer(a) });
    const { getAllByText, getByRole, queryByRole } = await mount();
    fireEvent.click(getAllByText(new RegExp(`${label}$`))[0]);
    await settle();
    expect(n.callsOf(cmd)).toEqual([{ id: 1 }]);
    expect(n.callsOf('list_reminders')).toHaveLength(2);
    expect(rows()).toEqual(['⚠️ @Ann: “task 1”', '⚠️ “task 2”', '⚠️ “task 5”']);
    expect(getByRole('alert').textContent).toBe(`Couldn't save that change: ${why}`);
    answer = () => (cmd === 'defer_reminder' ? 1 : null);
    fireEvent.click(getAllByText(new RegExp(`${label}$`))[1]);
    await settle();
    expect(queryByRole('alert')).toBeNull();
  });

  it('a click draws again only the rows it changed, with one time format a language', async () => {
    let list: ActionItem[] = k_items;
    let config = record({ reminder: { enabled: true, time: '17:30' } });
    const n = native({
      list_reminders: () => list,
      load_config: () => config,
      complete_reminder: () => null,
      defer_reminder: () => 3,
    });
    // `format` is a getter handing out a bound function: each formatted time reads it once.
    const proto = Intl.DateTimeFormat.prototype as unknown as { format: unknown };
    const formats = vi.spyOn(proto, 'format', 'get');
    const made = vi.spyOn(Intl, 'DateTimeFormat');
    try {
      const { getAllByText } = await mount();
      const counts = () => [made.mock.calls.length, formats.mock.calls.length];
      // Each row's time twice: shown, and in the words its button speaks.
      expect(counts()).toEqual([1, 6]);

      // Done, then the reload that the command's broadcast causes: no other row is drawn again.
      fireEvent.click(getAllByText(/Done$/)[0]);
      await settle();
      list = [k_items[1], k_items[4]];
      n.fire('action-items-changed');
      await settle();
      expect(rows()).toEqual(['⚠️ “task 2”', '⚠️ “task 5”']);
      // Each row's time twice: shown, and in the words its button speaks; the row the focus goes
      // to is drawn once more, to say what Done did.
      expect(counts()).toEqual([1, 8]);

      // Remind tomorrow draws its own row; the reload bringing the same count draws none.
      fireEvent.click(getAllByText(/Remind tomorrow$/)[0]);
      await settle();
      list = [{ ...k_items[1], deferredCount: 3 }, k_items[4]];
      n.fire('action-items-changed');
      await settle();
      expect(document.querySelector('.reminder-badge')!.textContent).toBe('deferred 3×');
      expect(counts()).toEqual([1, 10]);

      // Another language draws every row again in it.
      config = record({ language: 'de', reminder: { enabled: true, time: '17:30' } });
      n.fire('config-changed');
      await settle();
      expect(counts()).toEqual([2, 14]);
      expect(document.querySelector('.r-done [aria-hidden="true"]')!.textContent).toBe('✅ Erledigt');
      expect(document.querySelector('.reminder-meta')!.textContent).toContain('Erkannt 17:07');
    } finally {
      formats.mockRestore();
      made.mockRestore();
    }
  });

  it('draws a long list in groups that keep their rows when one is done', async () => {
    const many = Array.from({ length: 2 * k_group_size + 10 }, (_, i) => item(i + 1, 'slack:a'));
    native({ list_reminders: () => many, complete_reminder: () => null });
    const { getAllByText } = await mount();
    const groups = () => [...document.querySelectorAll('.reminder-list > .reminder-group')];
    const before = groups();
    expect(before.map((g) => g.children.length)).toEqual([k_group_size, k_group_size, 10]);
    expect(rows()).toEqual(many.map((i) => `⚠️ “task ${i.id}”`));
    fireEvent.click(getAllByText(/Done$/)[0]);
    await settle();
    const after = groups();
    expect(after.length === before.length && after.every((g, i) => g === before[i])).toBe(true);
    expect(before.map((g) => g.children.length)).toEqual([k_group_size - 1, k_group_size, 10]);
    expect(rows()).toEqual(many.slice(1).map((i) => `⚠️ “task ${i.id}”`));
  });

  it('Remind tomorrow shows the returned count until the next load', async () => {
    native({ defer_reminder: () => 1 });
    const { getAllByText } = await mount();
    fireEvent.click(getAllByText(/Remind tomorrow$/)[0]);
    await settle();
    expect(document.querySelector('.reminder-badge')!.textContent).toBe('deferred 1×');
  });

  it('what Remind tomorrow did is said on its row, or on the next one when the reload takes it away', async () => {
    let list: ActionItem[] = k_items;
    const n = native({ list_reminders: () => list, defer_reminder: () => 1 });
    const { getByRole } = await mount();
    const describedRows = () =>
      [...document.querySelectorAll('[aria-describedby~="reminder-did"]')].map(
        (el) => el.closest('.reminder-row')?.querySelector('.reminder-desc')?.textContent,
      );
    fireEvent.click(getByRole('button', { name: 'Remind tomorrow: task 1' }));
    await settle();
    expect([describedRows(), document.getElementById('reminder-did')?.textContent]).toEqual([
      ['⚠️ @Ann: “task 1”'],
      'Reminding you tomorrow: task 1',
    ]);
    list = k_items.slice(1);
    n.fire('action-items-changed');
    await settle();
    expect(describedRows()).toEqual(['⚠️ “task 2”']);
  });

  it.each<[ErrorKind, string, string]>([
    ['not_found', 'whatsapp:Binh', "WhatsApp isn't installed on this machine."],
    ['not_found', 'slack:general', "Slack isn't installed on this machine."],
    ['failed', 'slack:general', "Couldn't open the conversation."],
    ['bad_argument', 'zalo:Team', "Couldn't open the conversation."],
  ])('open failing with the kind %s for %s reads %s', async (kind, source, text) => {
    // The text is a code for people and logs; only the kind chooses what is said.
    const n = native({ open_conversation: failWith('not_installed', kind) }, [item(9, source)]);
    const { getByRole, getByText } = await mount();
    fireEvent.click(getByRole('button', { name: /^Open conversation:/ }));
    await settle();
    expect(n.callsOf('open_conversation')).toEqual([{ source }]);
    expect(getByText(text)).toBeTruthy();
  });

  it('says while the tasks file cannot be read, in the page language, until it reads again', async () => {
    let problem: unknown = { path: '/cfg/action_items.json', reason: 'Permission denied' };
    const n = native({ action_items_problem: () => problem }, [], record({ language: 'fr' }));
    const { container } = await mount();
    expect(container.querySelector('.config-note')?.textContent).toBe(
      '⚠️ Impossible de lire le fichier des tâches /cfg/action_items.json (Permission denied). Ses tâches ne sont pas affichées ; la prochaine modification enregistrée conserve le fichier illisible sous le nom action_items.json.corrupt.',
    );
    problem = null;
    n.fire('reminder-shown');
    await settle();
    expect(container.querySelector('.config-note')).toBeNull();
    expect(n.callsOf('action_items_problem')).toHaveLength(2);
  });

  it('says why the last check could not be read, in the page language, until a check reads', async () => {
    let problem: unknown = { conversation: 'slack:design', kind: 'cut', line: 3, column: 1, retrying: true };
    const n = native({ reminder_check_problem: () => problem }, [], record({ language: 'vi' }));
    const { container } = await mount();
    const note = () => container.querySelector('.reminder-check')?.textContent ?? null;
    expect(note()).toBe(
      '⚠️ Không đọc được lần kiểm tra việc mới gần nhất (Slack · design). Câu trả lời của mô hình bị cắt ở giới hạn độ dài; các việc trước chỗ cắt đã được giữ lại. Sẽ hỏi lại sớm.',
    );
    problem = { conversation: 'zalo:Nhóm', kind: 'syntax', line: 1, column: 2, retrying: false };
    n.fire('action-items-changed');
    await settle();
    expect(note()).toContain('không phải danh sách việc');
    expect(note()).toContain('khi cuộc trò chuyện có tin nhắn mới');
    // The empty list's line stays: the note says the check, not the list, failed.
    expect(container.querySelector('.reminder-list')?.textContent).toBe('Hiện chưa có việc cần làm.');
    for (const next of [null, { kind: 'other', conversation: 'slack:x' }]) {
      problem = next;
      n.fire('action-items-changed');
      await settle();
      expect(note()).toBeNull();
    }
  });

  it('a tasks file whose read fails is not loaded: the error, why, and Retry reads it again', async () => {
    const why = 'the tasks file could not be read (/cfg/action_items.json: Input/output error)';
    let list: Handler = failWith(why, 'not_loaded');
    let problem: unknown = { path: '/cfg/action_items.json', reason: 'Input/output error', notRead: true };
    native({ list_reminders: (a) => list(a), action_items_problem: () => problem });
    const { container, getByText, queryByText } = await mount();
    expect(getByText("Couldn't load reminders.")).toBeTruthy();
    expect(container.querySelector('.config-note')?.textContent).toBe(
      "⚠️ Couldn't read the tasks file /cfg/action_items.json (Input/output error). Nothing is changed or saved until it reads; it is read again at each pass and when you retry.",
    );
    expect(queryByText('No action items right now.')).toBeNull();
    list = () => k_items;
    problem = null;
    fireEvent.click(getByText('Retry'));
    await settle();
    expect(queryByText("Couldn't load reminders.")).toBeNull();
    expect(container.querySelector('.config-note')).toBeNull();
    expect(rows()).toHaveLength(3);
  });

  it('a failed load keeps the earlier rows under the error note; Retry loads again', async () => {
    let list: Handler = () => k_items;
    const n = native({ list_reminders: (a) => list(a) });
    const { getByText, queryByText } = await mount();
    list = failWith('boom');
    n.fire('action-items-changed');
    await settle();
    expect(getByText("Couldn't load reminders.")).toBeTruthy();
    expect(rows()).toHaveLength(3);
    list = () => [];
    fireEvent.click(getByText('Retry'));
    await settle();
    expect(queryByText("Couldn't load reminders.")).toBeNull();
    expect(getByText('No action items right now.')).toBeTruthy();
  });

  it('shows only the loading note during the first load, and the error note when it fails', async () => {
    const first = deferred();
    native({ list_reminders: () => first.promise });
    const { container, getByText } = await mount();
    expect(container.textContent).toBe('Loading…');
    first.reject('no');
    await settle();
    expect(getByText("Couldn't load reminders.")).toBeTruthy();
    expect(document.querySelectorAll('.reminder-row')).toHaveLength(0);
  });
});
