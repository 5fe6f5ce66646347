// The reminders list's groups of rows, which the browser skips while they are out of view. An
// item keeps its group while it is listed, so a change draws again only the group it is in.
import type { ActionItem } from './reminder-items';

export const k_group_size = 25;

export interface Grouping {
  readonly groupOf: Map<number, number>; // item id → group
  readonly members: Map<number, number>; // group → items in it
  next: number;
}

export function newGrouping(): Grouping {
  return { groupOf: new Map(), members: new Map(), next: 0 };
}

export interface RowGroup {
  key: string;
  items: ActionItem[];
}

function leave(g: Grouping, id: number, group: number): void {
  g.groupOf.delete(id);
  const left = (g.members.get(group) ?? 1) - 1;
  if (left > 0) g.members.set(group, left);
  else g.members.delete(group);
}

// Forgets the items no longer listed, puts each new one in the group of the row before it while
// that group has room (else in a group of its own), and cuts the shown items into runs of one
// group. A group split by a reordering gets a key per run.
export function groupRows(
  g: Grouping,
  listed: readonly ActionItem[],
  shown: readonly ActionItem[],
  size = k_group_size,
): RowGroup[] {
  const live = new Set(listed.map((i) => i.id));
  for (const [id, group] of g.groupOf) if (!live.has(id)) leave(g, id, group);
  const runs: RowGroup[] = [];
  const runsOf = new Map<number, number>();
  let before: number | undefined;
  for (const item of shown) {
    let group = g.groupOf.get(item.id);
    if (group === undefined) {
      const room = before !== undefined && (g.members.get(before) ?? 0) < size;
      group = room ? (before as number) : g.next++;
      g.groupOf.set(item.id, group);
      g.members.set(group, (g.members.get(group) ?? 0) + 1);
    }
    if (group === before) {
      runs[runs.length - 1].items.push(item);
    } else {
      const n = runsOf.get(group) ?? 0;
      runsOf.set(group, n + 1);
      runs.push({ key: n === 0 ? String(group) : `${group}.${n}`, items: [item] });
    }
    before = group;
  }
  return runs;
}
