import { WindowTitle } from './title';

export function SettingsView() {
  return <WindowTitle title="Morvik Settings" />;
}
