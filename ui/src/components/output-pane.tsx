import { parseSummary, type Verdict } from '../render/parsers';
import { k_verdict_sign } from '../render/signs';
import { Cursor, PaneTitle, Pulse } from './common';

export function VerdictPill({ verdict }: { verdict: Verdict }) {
  return (
    <div class={`verdict tone-${verdict.kind}`} data-kind={verdict.kind}>
      {`${k_verdict_sign[verdict.kind]} ${verdict.text}`}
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
  streaming: boolean;
  hideStream?: boolean;
  thinkingLabel: string;
  verdict?: Verdict;
  verdictBusy: boolean;
  checkingLabel: string;
}

export function ReplyForm(props: ReplyFormProps) {
  const { output, streaming } = props;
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
      {streaming && (props.hideStream || output === '') ? (
        <Pulse label={props.thinkingLabel} />
      ) : (
        <div class="output-text">
          {output}
          {streaming && <Cursor />}
        </div>
      )}
      {props.verdict ? <VerdictPill verdict={props.verdict} /> : props.verdictBusy ? <Pulse label={props.checkingLabel} /> : null}
    </section>
  );
}

export interface SummaryFormProps {
  label: string;
  output: string;
  streaming: boolean;
  thinkingLabel: string;
}

// Parsed again at every render, so the sections grow while the text streams.
export function SummaryForm({ label, output, streaming, thinkingLabel }: SummaryFormProps) {
  const sections = parseSummary(output);
  return (
    <section class="pane output-pane">
      <PaneTitle label={label} />
      {output === '' && streaming ? (
        <Pulse label={thinkingLabel} />
      ) : (
        <div class="summary">
          {sections.map((s, i) => (
            <div class="summary-section" key={i}>
              {s.label !== '' && <div class="summary-label">{s.label}</div>}
              <div class="summary-body">
                {s.body}
                {streaming && i === sections.length - 1 && <Cursor />}
              </div>
            </div>
          ))}
          {streaming && sections.length === 0 && <Cursor />}
        </div>
      )}
    </section>
  );
}
