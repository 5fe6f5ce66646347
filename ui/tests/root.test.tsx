import { describe, expect, it } from 'vitest';
import { viewFor } from '../src/root';
import { LogsView } from '../src/views/logs';
import { MainRoot } from '../src/views/main-root';
import { RemindersView } from '../src/views/reminders';
import { SettingsView } from '../src/views/settings';

describe('interface root', () => {
  it.each([
    ['settings', SettingsView],
    ['reminder', RemindersView],
    ['logs', LogsView],
    ['main', MainRoot],
    ['', MainRoot],
    ['Settings', MainRoot],
    ['toString', MainRoot],
  ])('label %j picks its view', (label, view) => {
    expect(viewFor(label)).toBe(view);
  });
});
