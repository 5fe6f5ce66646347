// The popup's pure rules: show modes, channel names, error mapping, the reply on screen.
import { chatApp, isSimulator } from '../foundation/chat-apps';
import { CommandError } from '../bridge';
import { k_actions, type RunAction } from './popup-action-table';
import type { MessageLike, Verdict } from '../render/parsers';

export interface ChannelSpec {
  id: string;
  displayName: string;
  platforms: string[];
  defaultScope: string;
  streamsFull: boolean;
  keepsPopupOpen: boolean;
  needsAxPermission: boolean;
}

export interface ChatMessage extends MessageLike {
  time?: string;
  is_self?: boolean;
  reactions?: unknown[];
}

export interface Coverage {
  found: boolean;
  read: number | null;
  total: number | null;
}

export interface ConversationRead {
  trusted: boolean;
  pid: number | null;
  conversation: string | null;
  kind: 'dm' | 'group' | null;
  scope: string;
  messages: ChatMessage[];
  note: string;
  coverage: Coverage;
  currentUser: string | null;
}

export interface HeldRead extends ConversationRead {
  messageCount: number;
}

export type ShowMode = 'fresh-autoread' | 'fresh-idle' | 'preserve';

// A live source is a real chat app in front, never the simulator.
export function isLive(id: string | null | undefined): id is string {
  return typeof id === 'string' && id !== '' && !isSimulator(id);
}

export function decideShowMode(input: { trigger: string; hasPriorRead: boolean; liveSource: string | null }): ShowMode {
  if (input.trigger === 'hotkey') return isLive(input.liveSource) ? 'fresh-autoread' : 'fresh-idle';
  if (input.trigger === 'tray' && input.hasPriorRead) return 'preserve';
  return 'fresh-idle';
}

export function displayName(id: string, channels: readonly ChannelSpec[]): string {
  const spec = channels.find((c) => c.id === id);
  if (spec && spec.displayName) return spec.displayName;
  return chatApp(id)?.name ?? id;
}

export function pickerChannels(channels: readonly ChannelSpec[]): ChannelSpec[] {
  return channels.filter((c) => !isSimulator(c.id) && Array.isArray(c.platforms) && c.platforms.includes('macos'));
}

// Authors trimmed, blanks skipped, each once (case-insensitive), first form kept.
export function participantNames(messages: readonly MessageLike[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const m of messages) {
    const name = typeof m.author === 'string' ? m.author.trim() : '';
    if (name === '' || seen.has(name.toLowerCase())) continue;
    seen.add(name.toLowerCase());
    out.push(name);
  }
  return out;
}

export function threadProgressText(read: number, total: unknown): string {
  return typeof total === 'number' && total > 0 ? `Reading ${read}/${total}…` : `Reading ${read}…`;
}

// A whole-thread read is worth it only when the first read stopped short of a known total.
export function needsWholeThread(read: ConversationRead): boolean {
  const { total, read: got } = read.coverage ?? ({} as Coverage);
  return typeof total === 'number' && typeof got === 'number' && got < total;
}

const k_not_running = 'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)';

// What the user is told of a failed run, by the error's kind and status; its own text else.
export function mapActionError(e: unknown): string {
  const text = errorText(e);
  if (!(e instanceof CommandError)) return text;
  switch (e.kind) {
    case 'not_running':
      return k_not_running;
    case 'timeout':
      return 'Request timed out. The model may still be loading.';
    case 'http_status':
      if (e.httpStatus === 401) return 'Authentication error (HTTP 401). Check your AI backend config.';
      if (e.httpStatus === 404) return 'Not found (HTTP 404). Check the selected model or endpoint in Settings.';
      if (e.httpStatus !== null && e.httpStatus >= 500 && e.httpStatus <= 599)
        return 'AI backend returned a server error. Try again.';
      return text;
    default:
      return text;
  }
}

export const isBlank = (s: string | null | undefined): boolean => !s || s.trim() === '';

export function currentReply(output: string, draftOptions: readonly string[] | null, selectedTab: number): string {
  if (!isBlank(output)) return output;
  return draftOptions ? (draftOptions[selectedTab] ?? '') : '';
}

// What a failed run left on screen is raw, cut text: never a reply to insert; nor is a reply
// the model's limit cut, or an answer that held none.
export function canInsert(output: string, lastRun: RunAction | null, failed: boolean, blocked = false): boolean {
  return !failed && !blocked && !isBlank(output) && lastRun !== null && k_actions[lastRun].insertable;
}

// What `ai_action` answered: the reply's text, or an object that says the model's token limit
// cut it.
export function cutByLimit(answer: unknown): boolean {
  return (
    typeof answer === 'object' && answer !== null && (answer as { finishReason?: unknown }).finishReason === 'length'
  );
}

// A judged text's verdict: on its way, or returned (null when the answer held none). A text
// whose verdict could not be had has no entry.
export type Judgement = 'checking' | Verdict | null;
export type Verdicts = ReadonlyMap<string, Judgement>;

// The verdict row of the reply on screen: only its own verdict, never another reply's.
export function verdictRow(verdicts: Verdicts, shown: string): { verdict: Verdict | null; checking: boolean } {
  const judged = verdicts.get(shown);
  if (judged === 'checking') return { verdict: null, checking: true };
  return { verdict: judged ?? null, checking: false };
}

export function nextTab(index: number, step: number, count = 3): number {
  return (((index + step) % count) + count) % count;
}

export function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}
