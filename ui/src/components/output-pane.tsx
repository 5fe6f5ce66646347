import { useMemo } from 'preact/hooks';
import type { Verdict } from '../render/parsers';
import { k_verdict_sign } from '../render/signs';
import { SummaryStream, TextBlocks } from '../render/stream-text';
import { PaneTitle, Pulse } from './common';
import { TextBlocksView } from './text-blocks';

export function VerdictPill({ verdict }: { verdict: Verdict }) {
  return (
    <div class={`verdict tone-${verdict.kind}`} data-kind={verdict.kind}>
      {`${k_verdict_sign[verdict.kind]} `}
      <bdi dir="auto">{verdict.text}</bdi>
    </div>
  );
}

export interface ReplyFormProps {
  label: string;
  draftOptions?: readonly [string, string, string];
  selectedTab: number;
  onSelectTab: (index: number) => void;
  tabLabels: readonly [string, string, string];
  output: string;
  // While it streams, the text so far; `output` once it has ended.
  live?: TextBlocks | null;
  streaming: boolean;
  hideStream?: boolean;
  thinkingLabel: string;
  verdict?: Verdict;
  verdictBusy: boolean;
  checkingLabel: string;
}

export function ReplyForm(props: ReplyFormProps) {
  const { output, live, streaming } = props;
  const done = useMemo(() => TextBlocks.of(output), [output]);
  const text = live ?? done;
  return (
    <section class="pane output-pane">
      <PaneTitle label={props.label} />
      {props.draftOptions && (
        <div class="segmented" role="group">
          {[0, 1, 2].map((i) => (
            <button
              type="button"
              key={i}
              class={i === props.selectedTab ? 'selected' : undefined}
              aria-pressed={i === props.selectedTab}
              onClick={() => props.onSelectTab(i)}
            >
              {props.tabLabels[i]}
            </button>
          ))}
        </div>
      )}
      {streaming && (props.hideStream || text.isEmpty()) ? (
        <Pulse label={props.thinkingLabel} />
      ) : (
        <div class="output-text">
          <TextBlocksView blocks={text.all()} cursor={streaming} />
        </div>
      )}
      {props.verdict ? (
        <VerdictPill verdict={props.verdict} />
      ) : props.verdictBusy ? (
        <Pulse label={props.checkingLabel} />
      ) : null}
    </section>
  );
}

export interface SummaryFormProps {
  label: string;
  output: string;
  // While it streams, the sections so far; `output` once it has ended.
  live?: SummaryStream | null;
  streaming: boolean;
  thinkingLabel: string;
}

// The sections grow while the text streams; each piece is read once.
export function SummaryForm({ label, output, live, streaming, thinkingLabel }: SummaryFormProps) {
  const done = useMemo(() => SummaryStream.of(output), [output]);
  const { sections } = live ?? done;
  return (
    <section class="pane output-pane">
      <PaneTitle label={label} />
      {sections.length === 0 && streaming ? (
        <Pulse label={thinkingLabel} />
      ) : (
        <div class="summary">
          {sections.map((s, i) => (
            <div class="summary-section" key={i}>
              {s.label !== '' && <div class="summary-label">{s.label}</div>}
              <div class="summary-body">
                <TextBlocksView blocks={s.body.all()} cursor={streaming && i === sections.length - 1} />
              </div>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
