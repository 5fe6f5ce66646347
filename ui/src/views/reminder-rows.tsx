// The reminders list's rows and their groups: each drawn again only when what it shows changed.
import { Component } from 'preact';
import { fill } from '../texts';
import { clockTime, type ActionItem } from './reminder-items';

// A row's texts in the interface language, looked up once for the whole list.
export interface RowTexts {
  detectedAt: string;
  notCompleted: string;
  deferred: string;
  complete: string;
  defer: string;
  dismiss: string;
  // The buttons' names without their signs, each followed by the item it acts on.
  names: { open: string; complete: string; defer: string; dismiss: string };
}

export function rowTexts(tr: (key: string) => string): RowTexts {
  return {
    detectedAt: tr('reminder.detectedAt'),
    notCompleted: tr('reminder.notCompleted'),
    deferred: tr('reminder.deferred'),
    complete: `✅ ${tr('reminder.complete')}`,
    defer: `🔔 ${tr('reminder.defer')}`,
    dismiss: `❌ ${tr('reminder.dismiss')}`,
    names: {
      open: tr('reminder.open.label'),
      complete: tr('reminder.complete'),
      defer: tr('reminder.defer'),
      dismiss: tr('reminder.dismiss'),
    },
  };
}

// Each takes the item and the press's click count: 0 for a key, 1 for a click, 2 or more for
// the clicks of a double click.
export interface RowActions {
  open: (item: ActionItem, clicks: number) => void;
  done: (item: ActionItem, clicks: number) => void;
  defer: (item: ActionItem, clicks: number) => void;
  dismiss: (item: ActionItem, clicks: number) => void;
}

// "⚠️ @assigner: “description”", each of the item's own texts isolated: a right-to-left mark in
// one cannot reorder the words around it.
export function DescriptionLine({
  item,
  hidden = false,
}: {
  item: Pick<ActionItem, 'assigner' | 'description'>;
  hidden?: boolean;
}) {
  return (
    <span class="reminder-desc" aria-hidden={hidden ? 'true' : undefined}>
      {'⚠️ '}
      {item.assigner !== '' && (
        <>
          @<bdi dir="auto">{item.assigner}</bdi>
          {': '}
        </>
      )}
      “<bdi dir="auto">{item.description}</bdi>”
    </span>
  );
}

// The open area's words: the action, the item's text, and what the row shows of it.
function spokenRow(item: ActionItem, texts: RowTexts, clock: Intl.DateTimeFormat): string {
  const parts = [
    `${texts.names.open}: ${item.assigner !== '' ? `@${item.assigner}: ` : ''}${item.description}`,
    item.deadline,
    item.source,
    fill(texts.detectedAt, { time: clockTime(clock, item.detectedAt) }),
    texts.notCompleted,
    item.deferredCount > 0 ? fill(texts.deferred, { n: item.deferredCount }) : '',
  ];
  return parts.filter((p) => p !== '').join('. ');
}

interface RowProps {
  item: ActionItem;
  texts: RowTexts;
  clock: Intl.DateTimeFormat;
  actions: RowActions;
  // Non-zero while the row's open area is where the focus lands after an action: it is then a
  // new element, described by what the action did (`reminder-did`).
  said?: number;
}

// Where the focus lands after an action, and the how-many-th it is.
export interface Landing {
  to: number | 'tab';
  n: number;
}

// Every prop keeps its identity while its content does, so a click draws again only the rows
// whose item changed.
class ReminderRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return (
      next.item !== p.item ||
      next.texts !== p.texts ||
      next.clock !== p.clock ||
      next.actions !== p.actions ||
      next.said !== p.said
    );
  }
  render() {
    const { item, texts, clock, actions, said = 0 } = this.props;
    // Every control is named with its item, so a screen reader tells the rows apart; the open
    // area is named by what it shows (description, deadline, source, times) after its action.
    const name = (action: string) => `${action}: ${item.description}`;
    return (
      <div class="reminder-row" data-id={item.id}>
        <button
          type="button"
          key={`open|${said}`}
          class="reminder-open"
          aria-describedby={said !== 0 ? 'reminder-did' : undefined}
          onClick={(e) => actions.open(item, e.detail)}
        >
          {/* A screen reader of this desktop reads a button's text, not its name: the words it
              speaks are the button's one text, and the laid-out parts (their separators drawn
              by the style) are kept out of it. */}
          <span class="sr-only">{spokenRow(item, texts, clock)}</span>
          <DescriptionLine item={item} hidden />
          <span class="reminder-meta" aria-hidden="true">
            {item.deadline !== '' && (
              <span class="reminder-deadline">
                {'⏰ '}
                <bdi dir="auto">{item.deadline}</bdi>
              </span>
            )}
            <span>
              <bdi dir="auto">{item.source}</bdi>
            </span>
            <span>{fill(texts.detectedAt, { time: clockTime(clock, item.detectedAt) })}</span>
            <span>{texts.notCompleted}</span>
            {item.deferredCount > 0 && (
              <span>
                <span class="reminder-badge">{fill(texts.deferred, { n: item.deferredCount })}</span>
              </span>
            )}
          </span>
        </button>
        <div class="reminder-actions">
          {(
            [
              ['r-done', texts.names.complete, texts.complete, actions.done],
              ['r-defer', texts.names.defer, texts.defer, actions.defer],
              ['r-dismiss', texts.names.dismiss, texts.dismiss, actions.dismiss],
            ] as const
          ).map(([cls, label, text, act]) => (
            // Remind tomorrow is drawn anew with its count, and the focus goes to the row's open
            // area, which says what it did.
            <button
              key={cls === 'r-defer' ? `${cls}|${item.deferredCount}` : cls}
              type="button"
              class={cls}
              aria-label={name(label)}
              onClick={(e) => act(item, e.detail)}
            >
              <span aria-hidden="true">{text}</span>
              <span class="sr-only">{name(label)}</span>
            </button>
          ))}
        </div>
      </div>
    );
  }
}

// A row of one line of meta with its gap below (reminders.css).
const k_row_guess_px = 117;
const k_row_gap_px = 10;

interface GroupProps extends Omit<RowProps, 'item' | 'said'> {
  items: readonly ActionItem[];
  landing: Landing | null;
}

const landsIn = (items: readonly ActionItem[], landing: Landing | null) =>
  landing !== null && items.some((i) => i.id === landing.to);

const sameRows = (a: readonly ActionItem[], b: readonly ActionItem[]) =>
  a.length === b.length && a.every((item, i) => item === b[i]);

// Drawn again only when one of its rows is; the browser lays it out and paints it only near the
// view. Its height is guessed from its rows until it has been drawn once.
export class ReminderGroup extends Component<GroupProps> {
  shouldComponentUpdate(next: GroupProps): boolean {
    const p = this.props;
    return (
      !sameRows(next.items, p.items) ||
      next.texts !== p.texts ||
      next.clock !== p.clock ||
      next.actions !== p.actions ||
      (next.landing !== p.landing && (landsIn(next.items, next.landing) || landsIn(p.items, p.landing)))
    );
  }
  render() {
    const { items, texts, clock, actions, landing } = this.props;
    const guess = items.length * k_row_guess_px - k_row_gap_px;
    return (
      <div class="reminder-group" style={{ containIntrinsicSize: `auto ${guess}px` }}>
        {items.map((item) => (
          <ReminderRow
            key={item.id}
            item={item}
            texts={texts}
            clock={clock}
            actions={actions}
            said={landing?.to === item.id ? landing.n : 0}
          />
        ))}
      </div>
    );
  }
}
