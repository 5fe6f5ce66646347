// The notes shown while a file cannot be used: the settings file (the defaults are in use, and
// saving keeps it aside) and the tasks file (its tasks are not listed, and the next saved change
// keeps it aside); or while its read fails, when nothing is saved over it until it reads.
import type { FileProblem } from '../foundation/settings';
import { fill, t, type TextKey } from '../texts';

function FileNote({ problem, language, text }: { problem: FileProblem | null; language: string; text: TextKey }) {
  if (problem === null) return null;
  return (
    <p class="note err config-note">{`⚠️ ${fill(t(language, text), { path: problem.path, reason: problem.reason })}`}</p>
  );
}

export function ConfigNote({ problem, language }: { problem: FileProblem | null; language: string }) {
  const text = problem?.notRead ? 'note.configNotRead' : 'note.configUnreadable';
  return <FileNote problem={problem} language={language} text={text} />;
}

export function TasksNote({ problem, language }: { problem: FileProblem | null; language: string }) {
  const text = problem?.notRead ? 'note.tasksNotRead' : 'note.tasksUnreadable';
  return <FileNote problem={problem} language={language} text={text} />;
}
