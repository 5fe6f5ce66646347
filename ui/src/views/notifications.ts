// Whether system notifications are allowed, as the reminder switch needs to know.
import { notificationPermission, requestNotificationPermission } from '../bridge';

// The plugin's own state answers; only "granted" allows.
export async function notificationsAllowed(): Promise<boolean> {
  return (await notificationPermission()) === 'granted';
}

// Turning reminders on asks the system once (a refused request is no failure), then checks.
export async function askForNotifications(): Promise<boolean> {
  await requestNotificationPermission().catch(() => undefined);
  return notificationsAllowed();
}
