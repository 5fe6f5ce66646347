import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { AnalysisPane, type AnalysisPaneProps } from '../src/components/analysis-pane';
import { IssuesHealth } from '../src/components/issues-health';
import { ReplyForm, SummaryForm } from '../src/components/output-pane';
import { parseParticipants } from '../src/render/parsers';
import { k_cursor } from '../src/render/signs';
import { lookup } from '../src/texts';
import { TextsContext, useTexts } from '../src/texts/context';
import type { TextKey } from '../src/texts';

afterEach(cleanup);

const labels = {
  title: 'Analysis',
  empty: 'EMPTY',
  reading: 'READING',
  evaluating: 'EVALUATING',
  slow: 'SLOW',
  notParticipant: 'NOT PART',
};

const analysis = [
  'Participants: 2 (Ann, Binh)',
  'Status: waiting on numbers',
  'PARTICIPANT:open|Ann|waiting on the budget',
  'PARTICIPANT:not-addressed|Me|never mentioned',
  'ISSUE:flow|decision keeps moving',
  'HEALTH:problem|blocked on finance',
  'LANG: de',
  'A closing remark',
].join('\n');

function pane(over: Partial<AnalysisPaneProps>) {
  const props: AnalysisPaneProps = {
    analysis: '',
    streaming: false,
    reading: false,
    reanalyzing: false,
    slow: false,
    addressedParticipants: [],
    participantNames: [],
    userNotAddressed: false,
    analysisLocale: 'de',
    labels,
    ...over,
  };
  return render(<AnalysisPane {...props} />).container;
}

const text = (el: Element | null) => el?.textContent ?? null;

describe('analysis pane', () => {
  it('shows the empty label when nothing is going on', () => {
    const c = pane({});
    expect(text(c.querySelector('.pane-title'))).toBe('Analysis');
    expect(text(c.querySelector('.muted'))).toBe('EMPTY');
  });

  it.each([
    [{ reading: true }, 'READING'],
    [{ reanalyzing: true, streaming: true }, 'READING'],
    [{ streaming: true }, 'EVALUATING'],
    [{ streaming: true, slow: true }, 'SLOW'],
  ])('pulses %j before any text', (state, label) => {
    expect(text(pane(state).querySelector('.pulse'))).toBe(label);
  });

  it('while streaming shows the model rows with the cursor and nothing else', () => {
    const c = pane({
      analysis,
      streaming: true,
      participantNames: ['Ann', 'Binh', 'Chris'],
      addressedParticipants: parseParticipants(analysis),
      userNotAddressed: true,
    });
    const values = [...c.querySelectorAll('.row-value, .row-wide')].map(text);
    expect(values).toEqual(['2 (Ann, Binh)', 'Waiting on numbers', `A closing remark${k_cursor}`]);
    expect(c.querySelector('.chip')).toBeNull();
    expect(c.querySelector('.issues')).toBeNull();
    expect(c.querySelector('.error-line')).toBeNull();
  });

  it('once finished shows the counted participants, chips, issues in the analysis locale and the warning', () => {
    const c = pane({
      analysis,
      participantNames: ['Ann', 'Binh', 'Chris'],
      addressedParticipants: parseParticipants(analysis),
      userNotAddressed: true,
    });
    expect(text(c.querySelector('.row-value'))).toBe('3 (Ann, Binh, Chris)');
    expect(c.textContent).not.toContain(k_cursor);
    const chips = [...c.querySelectorAll('.chip')];
    expect(chips.map(text)).toEqual(['⏳ Ann — Waiting on the budget']);
    expect(chips[0].className).toContain('tone-warn');
    expect(text(c.querySelector('.issue-title'))).toBe(lookup('de', 'issues.flow'));
    expect(text(c.querySelector('.issue-line'))).toBe('• Decision keeps moving');
    const badge = c.querySelector('.health-badge');
    expect(text(badge)).toBe(`❌ ${lookup('de', 'health.problem')} — Blocked on finance`);
    expect(badge?.className).toContain('tone-bad');
    expect(text(c.querySelector('.error-line'))).toBe('⚠️ NOT PART');
  });

  it("isolates each outside text: authors, the model's rows, chips, issues and the health reason", () => {
    const rlo = '\u202E';
    const c = pane({
      analysis: [
        `Status: ${rlo}waiting`,
        `PARTICIPANT:open|${rlo}Ann|the ${rlo}budget`,
        `ISSUE:flow|keeps ${rlo}moving`,
        `HEALTH:problem|blocked ${rlo}here`,
      ].join('\n'),
      participantNames: [`${rlo}Ann`, 'Binh'],
      addressedParticipants: parseParticipants(`PARTICIPANT:open|${rlo}Ann|the ${rlo}budget`),
    });
    const isolated = (sel: string) => [...c.querySelectorAll(`${sel} bdi[dir="auto"]`)].map((b) => b.textContent);
    // Every value stays what it was; the app's commas, brackets and separators sit outside.
    expect(text(c.querySelector('.row-value'))).toBe(`2 (${rlo}Ann, Binh)`);
    expect(isolated('.row-value')).toEqual([`${rlo}Ann`, 'Binh', `${rlo}waiting`]);
    expect(isolated('.chip')).toEqual([`${rlo}Ann`, `The ${rlo}budget`]);
    expect(isolated('.issue-line')).toEqual([`Keeps ${rlo}moving`]);
    expect(isolated('.health-badge')).toEqual([`Blocked ${rlo}here`]);
  });

  it('shows the healthy text when there are no issues', () => {
    const c = pane({ analysis: 'Status: ok\nHEALTH:problem|Blocked', analysisLocale: 'en' });
    expect(text(c.querySelector('.health-badge'))).toBe(lookup('en', 'health.fine'));
  });
});

describe('issues and health block', () => {
  const en = (key: string) => lookup('en', key);
  it.each<[string, string[], string | null, string | null]>([
    ['Status: ok', [], null, null],
    ['ISSUE:other|x', [], en('health.fine')!, 'tone-good'],
    ['ISSUE:reply|vague', [en('issues.reply')!], `⚠️ ${en('health.attention')}`, 'tone-warn'],
    [
      'ISSUE:participant|p\nHEALTH:good|mostly fine\nISSUE:flow|f\nISSUE:reply|r',
      [en('issues.reply')!, en('issues.flow')!, en('issues.participant')!],
      `⚠️ ${en('health.attention')} — Mostly fine`,
      'tone-warn',
    ],
  ])('%j', (analysis, titles, badge, tone) => {
    const c = render(<IssuesHealth analysis={analysis} language="en" />).container;
    expect([...c.querySelectorAll('.issue-title')].map(text)).toEqual(titles);
    const shown = c.querySelector('.health-badge');
    expect(text(shown)).toBe(badge);
    if (tone) expect(shown?.classList.contains(tone)).toBe(true);
  });
});

describe('output pane', () => {
  it('reply form: tabs, streaming text with cursor, verdict pill', () => {
    const picked: number[] = [];
    const base = {
      label: 'Reply',
      draftOptions: ['a', 'b', 'c'] as [string, string, string],
      tabSpoken: '{name}, selected, {n} of {count}',
      selectedTab: 1,
      onSelectTab: (i: number) => picked.push(i),
      tabLabels: ['Concise', 'Detailed', 'Clarifying'] as [string, string, string],
      thinkingLabel: 'THINKING',
      verdictBusy: false,
      checkingLabel: 'CHECKING',
    };
    const { container, rerender } = render(<ReplyForm {...base} output={'line 1\nline 2'} streaming={true} />);
    const tabs = [...container.querySelectorAll('.segmented [role="tab"]')];
    expect(tabs.map((b) => [b.getAttribute('aria-selected'), b.getAttribute('tabindex')])).toEqual([
      ['false', '-1'],
      ['true', '0'],
      ['false', '-1'],
    ]);
    fireEvent.click(tabs[2]);
    expect(picked).toEqual([2]);
    expect(text(container.querySelector('.output-text'))).toBe(`line 1\nline 2${k_cursor}`);

    rerender(<ReplyForm {...base} output="x" streaming={true} hideStream={true} verdictBusy={true} />);
    expect([...container.querySelectorAll('.pulse')].map(text)).toEqual(['THINKING', 'CHECKING']);

    rerender(<ReplyForm {...base} output="x" streaming={false} verdict={{ kind: 'warn', text: 'Partial — why' }} />);
    expect(text(container.querySelector('.verdict'))).toBe('! Partial — why');
  });

  it('summary form: sections while streaming, thinking before any text', () => {
    const { container, rerender } = render(
      <SummaryForm label="Summary" output="" streaming={true} thinkingLabel="THINKING" />,
    );
    expect(text(container.querySelector('.pulse'))).toBe('THINKING');
    rerender(
      <SummaryForm
        label="Summary"
        output={'Topic: Launch\nDecision:\n- Ship'}
        streaming={true}
        thinkingLabel="THINKING"
      />,
    );
    expect([...container.querySelectorAll('.summary-label')].map(text)).toEqual(['Topic', 'Decision']);
    expect([...container.querySelectorAll('.summary-body')].map(text)).toEqual(['Launch', `- Ship${k_cursor}`]);
  });
});

describe('texts context', () => {
  function Done({ language }: { language: string }) {
    const tr = useTexts(language);
    return (
      <span>
        {tr('set.done')}|{tr('no.such.key' as TextKey)}
      </span>
    );
  }

  it('reads the compiled table by default and a provided one inside a provider', () => {
    expect(render(<Done language="de" />).container.textContent).toBe(`${lookup('de', 'set.done')}|`);
    cleanup();
    const fake = (language: string | null | undefined, key: string) => `${language}:${key}`;
    const c = render(
      <TextsContext.Provider value={fake}>
        <Done language="vi" />
      </TextsContext.Provider>,
    ).container;
    expect(c.textContent).toBe('vi:set.done|vi:no.such.key');
  });
});
