// Reading side of the model's marked-up answers. Every function is pure and tolerant: a line
// without the expected form is skipped or shown as plain text, never an error, so the same
// rules run on partial text while an answer streams. Markers are found by one tolerant rule
// (markers.ts), and a think block counts for nothing.
import { foldCase, markerWords, type AskedWord } from './answer-forms';
import { markerFields, markerOf } from './markers';
import { visibleAnswer, withoutMarkup } from './reply-text';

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

const lines = (text: string) => visibleAnswer(text).split('\n');
const norm = (s: string) => s.trim().toLowerCase();
const words = (s: string) => s.trim().toLowerCase().split(/\s+/).filter(Boolean);
const isBlank = (s: string | null | undefined) => !s || s.trim() === '';

export function capitalizeFirst(text: string): string {
  const t = text.trim();
  if (t === '') return text;
  const first = String.fromCodePoint(t.codePointAt(0) as number);
  return first.toUpperCase() + t.slice(first.length);
}

const k_statuses = ['engaged', 'open', 'info', 'no-reply', 'not-addressed'] as const;

// The word as asked among `asked` that `field` is, itself or translated.
function askedWord<T extends AskedWord>(field: string, asked: readonly T[]): T | undefined {
  const folded = foldCase(field.trim());
  const dashed = folded.replace(/[\s_]+/g, '-');
  return asked.find((a) => a === dashed || markerWords(a).some((w) => foldCase(w) === folded));
}

const k_participant = markerWords('PARTICIPANT');
const k_issue = markerWords('ISSUE');
const k_health = markerWords('HEALTH');
const k_lang_words = markerWords('LANG');
const k_issue_or_health = [...k_issue, ...k_health];
const k_analysis_markers = [...k_participant, ...k_issue, ...k_health, ...k_lang_words];

function participantOf(line: string): Participant | undefined {
  const hit = markerOf(line, k_participant);
  if (!hit?.separated) return undefined;
  const [status, name, reason] = markerFields(hit.rest, 3).map((f) => f.trim());
  const level = askedWord(status, k_statuses);
  if (!level || !name || !reason) return undefined;
  return { status: level, name, reason: capitalizeFirst(reason) };
}

export function parseParticipants(analysis: string): Participant[] {
  const out: Participant[] = [];
  for (const line of lines(analysis)) {
    const p = participantOf(line);
    if (p) out.push(p);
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

function issueOf(line: string): Issue | undefined {
  const hit = markerOf(line, k_issue);
  if (!hit?.separated) return undefined;
  const [group, text] = markerFields(hit.rest, 2);
  const g = askedWord(group, ['reply', 'flow', 'PARTICIPANT'] as const);
  if (!g || !text?.trim()) return undefined;
  return { group: g === 'PARTICIPANT' ? 'participant' : g, text: capitalizeFirst(text.trim()) };
}

export function parseIssues(analysis: string): Issue[] {
  const out: Issue[] = [];
  for (const line of lines(analysis)) {
    const issue = issueOf(line);
    if (issue) out.push(issue);
  }
  return out;
}

const k_levels = ['good', 'attention', 'problem'] as const;

function healthOf(line: string): Health | undefined {
  const hit = markerOf(line, k_health);
  if (!hit?.separated) return undefined;
  const [level, reason] = markerFields(hit.rest, 2);
  const l = askedWord(level, k_levels);
  if (!l || !reason?.trim()) return undefined;
  return { level: l, reason: capitalizeFirst(reason.trim()) };
}

export function parseHealth(analysis: string): Health | undefined {
  for (const line of lines(analysis)) {
    const health = healthOf(line);
    if (health) return health;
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
  return lines(analysis).some((l) => markerOf(l, k_issue_or_health)?.separated === true);
}

const k_lang = /^([A-Za-z]{2})(?![\p{L}\p{N}_])/u;

function languageOf(line: string): string | undefined {
  const hit = markerOf(line, k_lang_words);
  if (!hit?.separated) return undefined;
  return k_lang.exec(markerFields(hit.rest, 1)[0])?.[1].toLowerCase();
}

// A marker line a parser reads: the panes hide exactly these.
function isReadMarker(line: string): boolean {
  return (
    participantOf(line) !== undefined ||
    issueOf(line) !== undefined ||
    healthOf(line) !== undefined ||
    languageOf(line) !== undefined
  );
}

// A marker line no parser could read is shown as text, without its marker syntax.
function unreadMarker(line: string): string | undefined {
  const hit = markerOf(line, k_analysis_markers);
  if (!hit?.separated) return undefined;
  return markerFields(hit.rest, 9)
    .filter((f) => f !== '')
    .join(' — ');
}

export function stripMarkerLines(analysis: string): string {
  return lines(analysis)
    .filter((l) => !isReadMarker(l))
    .join('\n')
    .trimEnd();
}

export const k_row_labels = ['Participants', 'Status', 'Core question', 'Key context'] as const;

// The analysis labels as models translate them into the reply's language: each is read as the
// label it stands for, so a translated Participants row is never joined by a second one.
const k_translated_row_labels: Readonly<Record<(typeof k_row_labels)[number], readonly string[]>> = {
  Participants: [
    'Teilnehmer',
    'Teilnehmende',
    'Participantes',
    'Partecipanti',
    'प्रतिभागी',
    'ผู้เข้าร่วม',
    'Người tham gia',
    'Thành viên',
  ],
  Status: ['Trạng thái', 'Estado', 'Statut', 'Stato', 'स्थिति', 'สถานะ'],
  'Core question': [
    'Câu hỏi chính',
    'Kernfrage',
    'Pregunta principal',
    'Question principale',
    'Domanda principale',
    'Pergunta principal',
    'मुख्य प्रश्न',
    'คำถามหลัก',
  ],
  'Key context': [
    'Bối cảnh chính',
    'Ngữ cảnh chính',
    'Wichtiger Kontext',
    'Contexto clave',
    'Contexte clé',
    'Contesto chiave',
    'Contexto principal',
    'मुख्य संदर्भ',
    'บริบทสำคัญ',
  ],
};

// The words of each label list with its aliases (each list has one set of aliases).
const k_label_words = new WeakMap<readonly string[], string[]>();

// A label line: one of `labels` (by the marker rule) before a colon, or alone on its line. `aliases` are other words for a label.
function labelled(
  line: string,
  labels: readonly string[],
  aliases: Readonly<Record<string, readonly string[]>> = {},
): { label: string; rest: string } | undefined {
  let words = k_label_words.get(labels);
  if (!words) {
    words = [...labels, ...Object.values(aliases).flat()];
    k_label_words.set(labels, words);
  }
  const hit = markerOf(line, words);
  // A label alone on its line is a heading of its own.
  if (!hit || (!hit.separated && hit.rest.trim() !== '')) return undefined;
  const label = labels.find((l) => l === hit.word || aliases[l]?.includes(hit.word)) as string;
  return { label, rest: hit.rest };
}

function rowOf(line: string): Row | undefined {
  const hit = labelled(line, k_row_labels, k_translated_row_labels);
  if (hit) {
    const value = withoutMarkup(hit.rest.replace(/[^\S\n]*(?:\*{1,3}|_{2})[^\S\n]*$/u, '')).trim();
    return { label: hit.label, value: capitalizeFirst(value) };
  }
  const value = unreadMarker(line) ?? withoutMarkup(line).trim();
  return value === '' ? undefined : { label: '', value };
}

export function analysisRows(text: string): Row[] {
  const out: Row[] = [];
  for (const raw of lines(text)) {
    const line = raw.trim();
    const row = line === '' ? undefined : rowOf(line);
    if (row) out.push(row);
  }
  return out;
}

// The row of one line of the analysis, as `analysisRows(stripMarkerLines(…))` reads it:
// nothing for a blank or a marker line a parser reads. The line comes without think blocks.
export function analysisRowOf(raw: string): Row | undefined {
  const line = raw.trim();
  if (line === '' || isReadMarker(line)) return undefined;
  return rowOf(line);
}

// One Participants row, holding the names: a second one (a heading over the list of them) goes.
export function withParticipantsRow(rows: readonly Row[], names: readonly string[]): Row[] {
  const first = rows.findIndex((r) => r.label === 'Participants');
  const one = rows.filter((r, i) => r.label !== 'Participants' || i === first);
  if (names.length === 0) return one;
  const value = `${names.length} (${names.join(', ')})`;
  const out = one.map((r) => (r.label === 'Participants' ? { label: r.label, value } : r));
  if (first === -1) out.unshift({ label: 'Participants', value });
  return out;
}

export function analysisLanguage(analysis: string): string | undefined {
  for (const line of lines(analysis)) {
    const lang = languageOf(line);
    if (lang) return lang;
  }
  return undefined;
}

export { draftOptionsOf, plainReply, rewrittenReply } from './draft-options';

export const k_summary_labels = ['Topic', 'Who said what', 'Decision', 'Outcomes'] as const;

// The summary label a line begins with, and the text after it on that line.
export function summaryLabelOf(line: string): { label: string; rest: string } | undefined {
  return labelled(line.trimStart(), k_summary_labels);
}

export function parseSummary(summary: string): SummarySection[] {
  const out: SummarySection[] = [];
  let open: SummarySection | undefined;
  const close = () => {
    if (open && (open.label !== '' || !isBlank(open.body))) out.push({ label: open.label, body: open.body.trim() });
    open = undefined;
  };
  for (const line of summary.split('\n')) {
    const hit = summaryLabelOf(line);
    if (hit) {
      close();
      open = { label: hit.label, body: hit.rest.trim() };
    } else if (open) {
      open.body = open.body === '' ? line : `${open.body}\n${line}`;
    } else if (line.trim() !== '') {
      open = { label: '', body: line };
    }
  }
  close();
  return out;
}

const escaped = (word: string) =>
  foldCase(word)
    .replace(/[.*+?^${}()|[\]\\]/gu, '\\$&')
    .replace(/[\s-]+/gu, String.raw`[\s-]?`);
// Thai writes no blank between words, so a Thai word ends where it ends.
const k_thai = /[\u0e00-\u0e7f]$/u;
const wordsPattern = (words: readonly string[]) =>
  words
    .map((w) => (k_thai.test(w) ? escaped(w) : `${escaped(w)}(?![\\p{L}\\p{N}])`))
    .sort((a, b) => b.length - a.length)
    .join('|');
const k_kind_words: readonly [VerdictKind, string][] = [
  ['bad', wordsPattern(markerWords('off topic'))],
  ['warn', wordsPattern(markerWords('partial'))],
  ['good', wordsPattern(markerWords('on point'))],
];
const k_verdict_kinds = k_kind_words.map(([kind, words]) => [new RegExp(`^(?:${words})`, 'u'), kind] as const);
// A word that names partial or off-topic anywhere in the text, in any of the languages.
const k_named_kinds = k_kind_words
  .filter(([kind]) => kind !== 'good')
  .map(
    ([kind, words]) => [new RegExp(`(?:^|(?<![\\p{L}\\p{N}])|(?<=[\\u0e00-\\u0e7f]))(?:${words})`, 'u'), kind] as const,
  );
const k_verdict_label = `(?:${wordsPattern(markerWords('verdict'))})`;
// What a model puts before the verdict word: emoji, signs, emphasis, a "Verdict:" label.
const k_verdict_lead = new RegExp(`^(?:[^\\p{L}\\p{N}]+|${k_verdict_label}[^\\S\\n]*[:：]?)+`, 'u');
const k_verdict_label_line = new RegExp(`^[^\\p{L}\\p{N}]*${k_verdict_label}[^\\S\\n]*[:：][^\\S\\n]*`, 'u');
const k_kind_emphasis = new RegExp(`[*_]{1,2}(${k_kind_words.map(([, w]) => w).join('|')})[*_]{1,2}`, 'u');

export function parseVerdict(verdict: string): Verdict | undefined {
  const first =
    visibleAnswer(verdict)
      .trim()
      .split(/\n[^\S\n]*\n/u)[0] ?? '';
  let text = withoutMarkup(first);
  const label = k_verdict_label_line.exec(foldCase(text));
  if (label) text = text.slice(label[0].length);
  text = text.replace(/^(?:\p{Extended_Pictographic}|[\u{FE0F}\u{200D}✓✔✗✘✕!*_#>\s-])+/u, '');
  for (let hit = k_kind_emphasis.exec(foldCase(text)); hit; hit = k_kind_emphasis.exec(foldCase(text))) {
    const at = hit.index + hit[0].indexOf(hit[1]);
    text = text.slice(0, hit.index) + text.slice(at, at + hit[1].length) + text.slice(hit.index + hit[0].length);
  }
  text = text.trim();
  if (text === '') return undefined;
  const folded = foldCase(text);
  const head = folded.replace(k_verdict_lead, '');
  const opening = k_verdict_kinds.find(([word]) => word.test(head))?.[1];
  const named = k_named_kinds.find(([word]) => word.test(folded))?.[1];
  const kind = opening && opening !== 'good' ? opening : (named ?? 'good');
  return { kind, text };
}
