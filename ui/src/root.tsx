import type { ComponentType } from 'preact';
import { lookup } from './texts';
import { TextsContext } from './texts/context';
import { MainRoot } from './views/main-root';
import { SettingsView } from './views/settings';
import { RemindersView } from './views/reminders';
import { LogsView } from './views/logs';

const k_views: Record<string, ComponentType> = {
  settings: SettingsView,
  reminder: RemindersView,
  logs: LogsView,
};

// The label is read once when the page loads; the view never changes afterwards.
export function viewFor(label: string): ComponentType {
  return Object.hasOwn(k_views, label) ? k_views[label] : MainRoot;
}

export function Root({ label }: { label: string }) {
  const View = viewFor(label);
  return (
    <TextsContext.Provider value={lookup}>
      <View />
    </TextsContext.Provider>
  );
}
