// The chat apps the interface knows, one row each, in the native side's order: the popup's
// names and picker, the reminders window's tabs and the settings' last source follow it.
export interface ChatApp {
  id: string;
  name: string;
  // The Simulator reads the Slack app: it is never a live source nor in the picker.
  simulator: boolean;
  // Reminders follow it: it has a tab in the reminders window and a text when not installed.
  reminders: boolean;
}

export const k_chat_apps: readonly ChatApp[] = [
  { id: 'slack', name: 'Slack', simulator: false, reminders: true },
  { id: 'zalo', name: 'Zalo', simulator: false, reminders: true },
  { id: 'whatsapp', name: 'WhatsApp', simulator: false, reminders: true },
  { id: 'sim', name: 'Simulator', simulator: true, reminders: false },
];

export function chatApp(id: string): ChatApp | undefined {
  return k_chat_apps.find((app) => app.id === id);
}

export function isSimulator(id: string): boolean {
  return chatApp(id)?.simulator === true;
}

// The ids of the apps reminders follow, in table order.
export const k_reminder_apps: readonly string[] = k_chat_apps.filter((app) => app.reminders).map((app) => app.id);
