// Reading side of the model's marked-up answers. Every function is pure and tolerant: a line
// without the expected form is skipped or shown as plain text, never an error, so the same
// rules run on partial text while an answer streams.

export interface MessageLike {
  author: string;
  text: string;
}

export type ParticipantStatus = 'engaged' | 'open' | 'info' | 'no-reply' | 'not-addressed';
export interface Participant {
  status: ParticipantStatus;
  name: string;
  reason: string;
}

export type IssueGroup = 'reply' | 'flow' | 'participant';
export interface Issue {
  group: IssueGroup;
  text: string;
}

export type HealthLevel = 'good' | 'attention' | 'problem';
export interface Health {
  level: HealthLevel;
  reason: string;
}
export interface HealthBadge {
  level: HealthLevel;
  reason?: string;
}

export interface Row {
  label: string;
  value: string;
}

export interface SummarySection {
  label: string;
  body: string;
}

export type VerdictKind = 'good' | 'warn' | 'bad';
export interface Verdict {
  kind: VerdictKind;
  text: string;
}

export const k_issue_groups: readonly IssueGroup[] = ['reply', 'flow', 'participant'];

const lines = (text: string) => text.split('\n');
const norm = (s: string) => s.trim().toLowerCase();
const words = (s: string) => s.trim().toLowerCase().split(/\s+/).filter(Boolean);
const isBlank = (s: string | null | undefined) => !s || s.trim() === '';

export function capitalizeFirst(text: string): string {
  const t = text.trim();
  if (t === '') return text;
  const first = String.fromCodePoint(t.codePointAt(0) as number);
  return first.toUpperCase() + t.slice(first.length);
}

const k_participant = /^PARTICIPANT:(engaged|open|info|no-reply|not-addressed)\|([^|]+)\|(.+)$/s;

export function parseParticipants(analysis: string): Participant[] {
  const out: Participant[] = [];
  for (const line of lines(analysis)) {
    const m = k_participant.exec(line.trim());
    if (m) out.push({ status: m[1] as ParticipantStatus, name: m[2].trim(), reason: capitalizeFirst(m[3].trim()) });
  }
  return out;
}

// Combining marks belong to the name: Devanagari and Thai vowel signs (and decomposed accents)
// sit inside names and must not cut a mention short.
const k_mention = /@(\p{L}[\p{L}\p{M}0-9._-]*)/gu;

export function mentionsOf(messages: readonly MessageLike[]): Set<string> {
  const out = new Set<string>();
  for (const m of messages) for (const hit of m.text.matchAll(k_mention)) out.add(hit[1].toLowerCase());
  return out;
}

export function hasBroadcastMention(messages: readonly MessageLike[]): boolean {
  const mentions = mentionsOf(messages);
  return mentions.has('channel') || mentions.has('all');
}

function authors(messages: readonly MessageLike[]): Set<string> {
  return new Set(messages.map((m) => norm(m.author)).filter(Boolean));
}

export function keepKnownParticipants(
  participants: readonly Participant[],
  messages: readonly MessageLike[],
  currentUser: string | null | undefined,
): Participant[] {
  const known = authors(messages);
  if (!isBlank(currentUser)) known.add(norm(currentUser as string));
  const mentions = mentionsOf(messages);
  return participants.filter((p) => known.has(norm(p.name)) || words(p.name).some((w) => mentions.has(w)));
}

export function userNotInConversation(
  messages: readonly MessageLike[],
  currentUser: string | null | undefined,
): boolean {
  if (isBlank(currentUser)) return false;
  const me = currentUser as string;
  if (authors(messages).has(norm(me))) return false;
  const mentions = mentionsOf(messages);
  return !words(me).some((w) => mentions.has(w));
}

export function userMarkedNotAddressed(
  participants: readonly Participant[],
  currentUser: string | null | undefined,
): boolean {
  if (!currentUser) return false;
  const me = norm(currentUser);
  return participants.some((p) => p.status === 'not-addressed' && norm(p.name) === me);
}

// What the popup hands to the analysis pane and the Draft button consults.
export function userNotAddressed(
  analysis: string,
  messages: readonly MessageLike[],
  currentUser: string | null | undefined,
): boolean {
  if (hasBroadcastMention(messages)) return false;
  const known = keepKnownParticipants(parseParticipants(analysis), messages, currentUser);
  return userNotInConversation(messages, currentUser) || userMarkedNotAddressed(known, currentUser);
}

const k_issue = /^ISSUE:(reply|flow|participant)\|(.+)$/s;

export function parseIssues(analysis: string): Issue[] {
  const out: Issue[] = [];
  for (const line of lines(analysis)) {
    const m = k_issue.exec(line.trim());
    const rest = m?.[2].trim();
    if (m && rest) out.push({ group: m[1] as IssueGroup, text: capitalizeFirst(rest) });
  }
  return out;
}

const k_health = /^HEALTH:(good|attention|problem)\|(.+)$/s;

export function parseHealth(analysis: string): Health | undefined {
  for (const line of lines(analysis)) {
    const m = k_health.exec(line.trim());
    if (m) return { level: m[1] as HealthLevel, reason: capitalizeFirst(m[2].trim()) };
  }
  return undefined;
}

export function healthBadge(analysis: string): HealthBadge {
  const health = parseHealth(analysis);
  if (parseIssues(analysis).length === 0) return { level: 'good', reason: health?.reason };
  if (!health) return { level: 'attention' };
  if (health.level === 'good') return { level: 'attention', reason: health.reason };
  return health;
}

export function hasIssueOrHealth(analysis: string): boolean {
  return lines(analysis).some((l) => {
    const t = l.trim();
    return t.startsWith('ISSUE:') || t.startsWith('HEALTH:');
  });
}

const k_markers = ['PARTICIPANT:', 'ISSUE:', 'HEALTH:', 'LANG:'];

export function stripMarkerLines(analysis: string): string {
  return lines(analysis)
    .filter((l) => !k_markers.some((m) => l.trim().startsWith(m)))
    .join('\n')
    .trimEnd();
}

export const k_row_labels = ['Participants', 'Status', 'Core question', 'Key context'] as const;

// A label line: one of `labels` right before a colon at the start of the trimmed line.
function labelled(line: string, labels: readonly string[]): { label: string; rest: string } | undefined {
  const label = labels.find((l) => line.startsWith(`${l}:`));
  return label === undefined ? undefined : { label, rest: line.slice(label.length + 1).trim() };
}

function rowOf(line: string): Row {
  const hit = labelled(line, k_row_labels);
  return hit ? { label: hit.label, value: capitalizeFirst(hit.rest) } : { label: '', value: line };
}

export function analysisRows(text: string): Row[] {
  const out: Row[] = [];
  for (const raw of lines(text)) {
    const line = raw.trim();
    if (line !== '') out.push(rowOf(line));
  }
  return out;
}

// The row of one line of the analysis, as `analysisRows(stripMarkerLines(…))` reads it:
// nothing for a blank or a marker line.
export function analysisRowOf(raw: string): Row | undefined {
  const line = raw.trim();
  if (line === '' || k_markers.some((m) => line.startsWith(m))) return undefined;
  return rowOf(line);
}

export function withParticipantsRow(rows: readonly Row[], names: readonly string[]): Row[] {
  if (names.length === 0) return [...rows];
  const value = `${names.length} (${names.join(', ')})`;
  const out = rows.map((r) => (r.label === 'Participants' ? { label: r.label, value } : r));
  if (!rows.some((r) => r.label === 'Participants')) out.unshift({ label: 'Participants', value });
  return out;
}

const k_lang = /^LANG:\s*([A-Za-z]{2})(?![\p{L}\p{N}_])/u;

export function analysisLanguage(analysis: string): string | undefined {
  for (const line of lines(analysis)) {
    const m = k_lang.exec(line.trim());
    if (m) return m[1].toLowerCase();
  }
  return undefined;
}

// A marker starts a line: blanks other than line feeds, the word OPTION in any case, then a run
// of whitespace (line feeds too), ":", "|", "·" and "-".
const k_option_marker = /(?<![^\n])[^\S\n]*option(?![\p{L}\p{N}_])[\s:|·-]*/giu;
const k_tone_word = /^(?:concise|detailed|clarifying)(?![\p{L}\p{N}_])[\s:|·-]*/iu;

// The options of a draft, at most three, in the order of the text. A run that ended early
// (stopped, cut short, failed) keeps only the options it finished, those the next marker
// followed: the one still being written when the text stopped is not an option yet.
export function draftOptionsOf(draft: string, finished = true): string[] {
  const marks = [...draft.matchAll(k_option_marker)];
  const done = finished ? marks : marks.slice(0, -1);
  return done
    .map((m, i) => draft.slice((m.index as number) + m[0].length, marks[i + 1]?.index ?? draft.length))
    .map((p) => p.replace(k_tone_word, '').trim())
    .filter((p) => p !== '')
    .slice(0, 3);
}

export function splitDraftOptions(draft: string): [string, string, string] | undefined {
  const options = draftOptionsOf(draft);
  return options.length === 3 ? [options[0], options[1], options[2]] : undefined;
}

export const k_summary_labels = ['Topic', 'Who said what', 'Decision', 'Outcomes'] as const;

// The summary label a trimmed line begins with.
export function summaryLabelOf(line: string): string | undefined {
  return labelled(line, k_summary_labels)?.label;
}

export function parseSummary(summary: string): SummarySection[] {
  const out: SummarySection[] = [];
  let open: SummarySection | undefined;
  const close = () => {
    if (open && (open.label !== '' || !isBlank(open.body))) out.push({ label: open.label, body: open.body.trim() });
    open = undefined;
  };
  for (const line of lines(summary)) {
    const hit = labelled(line.trim(), k_summary_labels);
    if (hit) {
      close();
      open = { label: hit.label, body: hit.rest };
    } else if (open) {
      open.body = open.body === '' ? line : `${open.body}\n${line}`;
    } else if (line.trim() !== '') {
      open = { label: '', body: line };
    }
  }
  close();
  return out;
}

const k_verdict_prefixes: readonly [string, VerdictKind][] = [
  ['on-point', 'good'],
  ['partial', 'warn'],
  ['off-topic', 'bad'],
];

export function parseVerdict(verdict: string): Verdict | undefined {
  const text = verdict.trim();
  if (text === '') return undefined;
  const lower = text.toLowerCase();
  const kind = k_verdict_prefixes.find(([prefix]) => lower.startsWith(prefix))?.[1] ?? 'good';
  return { kind, text };
}
