import { analysisRows, stripMarkerLines, withParticipantsRow, type Participant } from '../render/parsers';
import { k_chip_separator, k_not_participant_sign, k_status_chip } from '../render/signs';
import { Cursor, PaneTitle, Pulse } from './common';
import { IssuesHealth } from './issues-health';

export interface AnalysisLabels {
  title: string;
  empty: string;
  reading: string;
  evaluating: string;
  slow: string;
  notParticipant: string;
}

export interface AnalysisPaneProps {
  analysis: string;
  streaming: boolean;
  reading: boolean;
  reanalyzing: boolean;
  slow: boolean;
  addressedParticipants: readonly Participant[];
  participantNames: readonly string[];
  userNotAddressed: boolean;
  analysisLocale: string;
  labels: AnalysisLabels;
}

function Chips({ participants }: { participants: readonly Participant[] }) {
  const shown = participants.filter((p) => Object.hasOwn(k_status_chip, p.status));
  if (shown.length === 0) return null;
  return (
    <div class="chips">
      {shown.map((p, i) => {
        const chip = k_status_chip[p.status];
        return (
          <span class={`chip tone-${chip.tone}`} data-status={p.status} key={i}>
            {`${chip.sign} ${p.name}${k_chip_separator}${p.reason}`}
          </span>
        );
      })}
    </div>
  );
}

export function AnalysisPane(props: AnalysisPaneProps) {
  const { analysis, streaming, labels } = props;
  let body;
  if (analysis !== '') {
    const rows = analysisRows(stripMarkerLines(analysis));
    const shown = streaming ? rows : withParticipantsRow(rows, props.participantNames);
    body = (
      <>
        <div class="analysis-grid">
          {shown.map((r, i) => {
            const cursor = streaming && i === shown.length - 1 ? <Cursor /> : null;
            return r.label === '' ? (
              <div class="row-wide" key={i}>
                {r.value}
                {cursor}
              </div>
            ) : (
              [
                <div class="row-label" key={`l${i}`}>
                  {r.label}
                </div>,
                <div class="row-value" key={`v${i}`}>
                  {r.value}
                  {cursor}
                </div>,
              ]
            );
          })}
          {streaming && shown.length === 0 ? (
            <div class="row-wide">
              <Cursor />
            </div>
          ) : null}
        </div>
        {!streaming && <Chips participants={props.addressedParticipants} />}
        {!streaming && <IssuesHealth analysis={analysis} language={props.analysisLocale} />}
        {!streaming && props.userNotAddressed && <div class="error-line">{k_not_participant_sign + labels.notParticipant}</div>}
      </>
    );
  } else if (props.reading || props.reanalyzing) {
    body = <Pulse label={labels.reading} />;
  } else if (streaming) {
    body = <Pulse label={props.slow ? labels.slow : labels.evaluating} />;
  } else {
    body = <div class="muted">{labels.empty}</div>;
  }
  return (
    <section class="pane analysis-pane">
      <PaneTitle label={labels.title} />
      {body}
    </section>
  );
}
