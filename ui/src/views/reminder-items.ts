// The reminders view's rules on action items: which are shown, in which tab, and how their
// dates and times read in the interface language.
import { k_reminder_apps } from '../foundation/chat-apps';
import { interfaceLanguage } from '../foundation/languages';

export interface ActionItem {
  id: number;
  description: string;
  source: string;
  assigner: string;
  deadline: string;
  detectedAt: number;
  status: string;
  deferredCount: number;
}

// "all", then one tab per app reminders follow.
export type Tab = string;
export const k_tabs: readonly Tab[] = ['all', ...k_reminder_apps];

// The part of the conversation key before the first colon.
export function appOf(source: string): string {
  const colon = source.indexOf(':');
  return colon < 0 ? source : source.slice(0, colon);
}

// Simulator items and cancelled ones are neither shown nor counted.
export function visibleItems(items: readonly ActionItem[]): ActionItem[] {
  return items.filter((i) => k_reminder_apps.includes(appOf(i.source)) && i.status !== 'cancelled');
}

export function itemsOfTab(visible: readonly ActionItem[], tab: Tab): ActionItem[] {
  return tab === 'all' ? [...visible] : visible.filter((i) => appOf(i.source) === tab);
}

export function badgeCount(visible: readonly ActionItem[], tab: Tab): number {
  return tab === 'all' ? 0 : itemsOfTab(visible, tab).length;
}

// Wraps at both ends.
export function neighbourTab(tab: Tab, step: 1 | -1): Tab {
  const i = k_tabs.indexOf(tab);
  return k_tabs[(i + step + k_tabs.length) % k_tabs.length];
}

// The tab a key moves to from `tab`: the arrows wrap, Home and End go to the ends; null for any
// other key.
export function tabForKey(tab: Tab, key: string): Tab | null {
  if (key === 'ArrowRight' || key === 'ArrowLeft') return neighbourTab(tab, key === 'ArrowRight' ? 1 : -1);
  if (key === 'Home') return k_tabs[0];
  if (key === 'End') return k_tabs[k_tabs.length - 1];
  return null;
}

const two = (n: number) => String(n).padStart(2, '0');

// Month/day in English, day/month in every other language.
export function headingDate(now: Date, language: string): string {
  const day = two(now.getDate());
  const month = two(now.getMonth() + 1);
  return interfaceLanguage(language) === 'en' ? `${month}/${day}` : `${day}/${month}`;
}

// Local clock times by the locale rules of the interface language. Making one costs far more
// than using it, so a list makes it once per language and hands it to every row.
export function clockFormat(language: string): Intl.DateTimeFormat {
  const options: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
  return new Intl.DateTimeFormat(interfaceLanguage(language), options);
}

export function clockTime(format: Intl.DateTimeFormat, unixSeconds: number): string {
  return format.format(unixSeconds * 1000);
}

const sameItem = (a: ActionItem, b: ActionItem) =>
  a.id === b.id &&
  a.description === b.description &&
  a.source === b.source &&
  a.assigner === b.assigner &&
  a.deadline === b.deadline &&
  a.detectedAt === b.detectedAt &&
  a.status === b.status &&
  a.deferredCount === b.deferredCount;

// A reloaded list with the earlier objects of the items that did not change, and the earlier
// list itself when nothing did: rows compare their item by identity, so only changed ones are
// drawn again.
export function keepUnchanged(earlier: readonly ActionItem[], next: readonly ActionItem[]): readonly ActionItem[] {
  const byId = new Map(earlier.map((i) => [i.id, i]));
  let same = earlier.length === next.length;
  const out = next.map((item, n) => {
    const old = byId.get(item.id);
    const kept = old !== undefined && sameItem(old, item) ? old : item;
    if (kept !== earlier[n]) same = false;
    return kept;
  });
  return same ? earlier : out;
}

// Keeps the reply's items of the expected shape; the rest cannot be drawn or acted on.
export function isActionItem(v: unknown): v is ActionItem {
  if (typeof v !== 'object' || v === null) return false;
  const i = v as Record<string, unknown>;
  return (
    typeof i.id === 'number' &&
    typeof i.description === 'string' &&
    typeof i.source === 'string' &&
    typeof i.assigner === 'string' &&
    typeof i.deadline === 'string' &&
    typeof i.detectedAt === 'number' &&
    typeof i.status === 'string' &&
    typeof i.deferredCount === 'number'
  );
}
