// The note shown while the settings file cannot be read: the defaults are in use, and saving
// keeps the unreadable file aside.
import { fill, t } from '../texts';

export function ConfigNote({ path, language }: { path: string | null; language: string }) {
  if (path === null) return null;
  return <p class="note err config-note">{`⚠️ ${fill(t(language, 'note.configUnreadable'), { path })}`}</p>;
}
