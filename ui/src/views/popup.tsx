import { WindowTitle } from './title';

// Stands in until the popup view lands; the main window root shows it once onboarded.
export function PopupView() {
  return <WindowTitle title="Morvik" />;
}
