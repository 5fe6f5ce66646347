import { WindowTitle } from './title';

export function MainRoot() {
  return <WindowTitle title="Morvik" />;
}
