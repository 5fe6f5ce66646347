import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/preact';
import { Root, viewFor } from '../src/root';
import { MainRoot } from '../src/views/main-root';

afterEach(cleanup);

describe('interface root', () => {
  it.each([
    ['settings', 'Morvik Settings'],
    ['reminder', 'Morvik Reminders'],
    ['logs', 'Morvik Logs'],
  ])('label %j shows %s', (label, title) => {
    const { getByRole } = render(<Root label={label} />);
    expect(getByRole('heading').textContent).toBe(title);
  });

  it.each(['main', '', 'Settings', 'toString'])('label %j shows the main window root', (label) => {
    expect(viewFor(label)).toBe(MainRoot);
  });
});
