import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render } from '@testing-library/preact';
import { Said, useSaying, type Saying } from '../src/components/said';
import { described, said } from './fake-views';

afterEach(cleanup);

// A result said at a button and a field, shown in a note; a field elsewhere for the user to be in.
function Harness({ desktop, region = true, out }: { desktop: boolean; region?: boolean; out: { s?: Saying } }) {
  const saying = useSaying();
  out.s = saying;
  return (
    <div>
      <button type="button" class="at" key={saying.key('b')} {...saying.at('b')}>
        Test
      </button>
      <input class="field" key={saying.key('f')} {...saying.at('f')} defaultValue="more formal" />
      <input class="other" />
      <button type="button" class="away">
        Away
      </button>
      <Said saying={saying} region={region} desktop={desktop} shown={<p class="note">{saying.text}</p>} />
    </div>
  );
}

const q = (sel: string) => document.querySelector<HTMLInputElement>(sel)!;

function mount(desktop: boolean, region = true) {
  const out: { s?: Saying } = {};
  render(<Harness desktop={desktop} region={region} out={out} />);
  return (text: string) => act(() => out.s!.say(text));
}

describe('a result said', () => {
  it('on the desktop: the control the user was on comes back new, described by it; a field keeps its caret', () => {
    const say = mount(true);
    const button = q('.at');
    button.focus();
    say('● Connected');
    expect([q('.at') !== button, document.activeElement === q('.at'), described(q('.at'))]).toEqual([
      true,
      true,
      '● Connected',
    ]);
    q('.field').focus();
    q('.field').setSelectionRange(4, 4);
    say('Reply ready');
    expect([document.activeElement === q('.field'), q('.field').selectionStart, described(q('.field'))]).toEqual([
      true,
      4,
      'Reply ready',
    ]);
    // No region took the focus, and no stale description is left once it is gone.
    say('');
    expect([document.querySelector('.said-region'), described(q('.field')), described(q('.at'))]).toEqual([
      null,
      '',
      '',
    ]);
  });

  it.each<[string, string | null, boolean, string]>([
    ['the user on another button: a region named by it', '.away', true, 'region'],
    ['the focus lost: the region', null, true, 'region'],
    ['the focus lost and no region: the first control', null, false, 'at'],
    ['the user typing elsewhere: the field kept', '.other', true, 'other'],
  ])('on the desktop, %s', (_name, from, region, lands) => {
    const say = mount(true, region);
    if (from !== null) q(from).focus();
    say('No log lines.');
    const el = document.activeElement as HTMLElement;
    const where = el.classList.contains('said-region') ? 'region' : el.className;
    expect(where).toBe(lands);
    if (lands === 'region')
      expect([el.getAttribute('aria-label'), el.textContent]).toEqual(['No log lines.', 'No log lines.']);
  });

  it('each say is heard, the same text again too', () => {
    const say = mount(true);
    q('.away').focus();
    say('Copied 2 lines.');
    const first = document.activeElement;
    say('Copied 2 lines.');
    expect([
      document.activeElement !== first,
      (document.activeElement as HTMLElement).getAttribute('aria-label'),
    ]).toEqual([true, 'Copied 2 lines.']);
  });

  it('in a browser: a polite live region says it, and no focus moves', () => {
    const say = mount(false);
    q('.away').focus();
    say('Copied 2 lines.');
    expect([said(), document.activeElement === q('.away'), document.querySelector('.said-region')]).toEqual([
      ['Copied 2 lines.'],
      true,
      null,
    ]);
  });
});
