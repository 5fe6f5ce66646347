import { Component, Fragment } from 'preact';
import { useMemo } from 'preact/hooks';
import { analysisRows, stripMarkerLines, withParticipantsRow, type Participant, type Row } from '../render/parsers';
import type { RowStream } from '../render/stream-text';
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
  // While it streams, the rows so far; `analysis` once it has ended.
  live?: RowStream | null;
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
            {`${chip.sign} `}
            <bdi dir="auto">{p.name}</bdi>
            {k_chip_separator}
            <bdi dir="auto">{p.reason}</bdi>
          </span>
        );
      })}
    </div>
  );
}

// The conversation's participants row, "N (A, B)", each author isolated from the commas.
function ParticipantNames({ names }: { names: readonly string[] }) {
  return (
    <>
      {`${names.length} (`}
      {names.map((name, i) => (
        <Fragment key={i}>
          {i > 0 && ', '}
          <bdi dir="auto">{name}</bdi>
        </Fragment>
      ))}
      {')'}
    </>
  );
}

interface RowProps {
  row: Row;
  cursor: boolean;
  // The authors the participants row lists, when it is the one made from the conversation.
  names?: readonly string[];
}

// A row drawn again only when it changes: while the analysis streams, only its last row does.
class RowView extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    return next.row !== this.props.row || next.cursor !== this.props.cursor || next.names !== this.props.names;
  }
  render() {
    const { row, cursor, names } = this.props;
    const end = cursor ? <Cursor /> : null;
    if (names) {
      return (
        <>
          <div class="row-label">{row.label}</div>
          <div class="row-value">
            <ParticipantNames names={names} />
          </div>
        </>
      );
    }
    if (row.label === '') {
      return (
        <div class="row-wide">
          <bdi dir="auto">{row.value}</bdi>
          {end}
        </div>
      );
    }
    return (
      <>
        <div class="row-label">
          <bdi dir="auto">{row.label}</bdi>
        </div>
        <div class="row-value">
          <bdi dir="auto">{row.value}</bdi>
          {end}
        </div>
      </>
    );
  }
}

const participantsRow = (row: Row, streaming: boolean, names: readonly string[]) =>
  !streaming && names.length > 0 && row.label === 'Participants' ? names : undefined;

export function AnalysisPane(props: AnalysisPaneProps) {
  const { analysis, live, streaming, labels } = props;
  const done = useMemo(() => analysisRows(stripMarkerLines(analysis)), [analysis]);
  let body;
  if (live ? !live.isEmpty() : analysis !== '') {
    const rows = live ? live.shown() : done;
    const shown = streaming ? rows : withParticipantsRow(rows, props.participantNames);
    body = (
      <>
        <div class="analysis-grid">
          {shown.map((r, i) => (
            <RowView
              key={i}
              row={r}
              cursor={streaming && i === shown.length - 1}
              names={participantsRow(r, streaming, props.participantNames)}
            />
          ))}
          {streaming && shown.length === 0 ? (
            <div class="row-wide">
              <Cursor />
            </div>
          ) : null}
        </div>
        {!streaming && <Chips participants={props.addressedParticipants} />}
        {!streaming && <IssuesHealth analysis={analysis} language={props.analysisLocale} />}
        {!streaming && props.userNotAddressed && (
          <div class="error-line">{k_not_participant_sign + labels.notParticipant}</div>
        )}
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
