import { WindowTitle } from './title';

export function LogsView() {
  return <WindowTitle title="Morvik Logs" />;
}
