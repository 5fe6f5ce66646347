import { PopupView } from './popup';

// Until the onboarding gate lands, the main window shows the popup.
export function MainRoot() {
  return <PopupView />;
}
