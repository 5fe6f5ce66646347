import { WindowTitle } from './title';

export function RemindersView() {
  return <WindowTitle title="Morvik Reminders" />;
}
