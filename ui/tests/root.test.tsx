import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/preact';
import { Root } from '../src/root';

afterEach(cleanup);

describe('interface root', () => {
  it.each([
    ['settings', 'Morvik Settings'],
    ['reminder', 'Morvik Reminders'],
    ['logs', 'Morvik Logs'],
    ['main', 'Morvik'],
    ['', 'Morvik'],
    ['Settings', 'Morvik'],
    ['toString', 'Morvik'],
  ])('label %j shows %s', (label, title) => {
    const { getByRole } = render(<Root label={label} />);
    expect(getByRole('heading').textContent).toBe(title);
  });
});
