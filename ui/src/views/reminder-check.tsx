// The line that says the last check of a conversation for new tasks could not be read, and why,
// until a check reads (`reminder_check_problem`).
import { chatApp } from '../foundation/chat-apps';
import { fill, t, type TextKey } from '../texts';
import { appOf } from './reminder-items';

export interface CheckProblem {
  conversation: string;
  kind: 'syntax' | 'data' | 'cut' | 'noAnswer';
  retrying: boolean;
}

const k_kinds: readonly CheckProblem['kind'][] = ['syntax', 'data', 'cut', 'noAnswer'];

// The command's answer, or null for none or for anything else.
export function checkProblem(value: unknown): CheckProblem | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const kind = k_kinds.find((k) => k === v.kind);
  if (kind === undefined || typeof v.conversation !== 'string') return null;
  return { conversation: v.conversation, kind, retrying: v.retrying !== false };
}

// "Slack · design" for "slack:design".
function conversationName(key: string): string {
  const app = appOf(key);
  const title = key.slice(app.length + 1);
  const name = chatApp(app)?.name;
  return name && title ? `${name} · ${title}` : key;
}

export function checkText(problem: CheckProblem, language: string): string {
  return fill(t(language, 'reminder.check.unreadable'), {
    conversation: conversationName(problem.conversation),
    why: t(language, `reminder.check.${problem.kind}` as TextKey),
    next: t(language, problem.retrying ? 'reminder.check.again' : 'reminder.check.waiting'),
  });
}

export function CheckNote({ problem, language }: { problem: CheckProblem | null; language: string }) {
  if (problem === null) return null;
  return (
    <p class="note err reminder-check" role="status">
      {`⚠️ ${checkText(problem, language)}`}
    </p>
  );
}
