import { useId, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { focusLost } from '../foundation/focus';
import type { Verdict } from '../render/parsers';
import { k_verdict_sign } from '../render/signs';
import { fill } from '../texts';
import { SummaryStream, TextBlocks } from '../render/stream-text';
import { PaneTitle, Pulse } from './common';
import { TextBlocksView } from './text-blocks';

const k_verdict_id = 'draft-verdict';
// The selected option's text, whole, for the tab's description.
const k_option_id = 'draft-option';

export function VerdictPill({ verdict }: { verdict: Verdict }) {
  return (
    <div class={`verdict tone-${verdict.kind}`} id={k_verdict_id} data-kind={verdict.kind}>
      {`${k_verdict_sign[verdict.kind]} `}
      <bdi dir="auto">{verdict.text}</bdi>
    </div>
  );
}

// The draft tabs are one stop of the focus order; the arrow keys, Home and End move inside.
export const draftTabId = (index: number) => `draft-tab-${index}`;
const k_draft_panel_id = 'draft-panel';

function arrowTarget(key: string, index: number, count: number): number | null {
  if (key === 'ArrowRight') return (index + 1) % count;
  if (key === 'ArrowLeft') return (index + count - 1) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

export interface ReplyFormProps {
  label: string;
  // One tab per option (a draft that ended early may have fewer than three).
  draftOptions?: readonly string[];
  selectedTab: number;
  onSelectTab: (index: number) => void;
  tabLabels: readonly [string, string, string];
  // "{name}, selected, {n} of {count}": what a screen reader says of the selected tab.
  tabSpoken: string;
  // The element that says how the run ended, when there is one.
  spokenId?: string;
  output: string;
  // While it streams, the text so far; `output` once it has ended.
  live?: TextBlocks | null;
  streaming: boolean;
  hideStream?: boolean;
  thinkingLabel: string;
  // Shown in place of the text when there is none (a draft stopped before any option).
  emptyLabel?: string;
  verdict?: Verdict;
  verdictBusy: boolean;
  checkingLabel: string;
}

export function ReplyForm(props: ReplyFormProps) {
  const { output, live, streaming } = props;
  // The selected tab is a new element at each selection: when the focus was on a tab, the new
  // one takes it.
  const onTab = useRef(false);
  useLayoutEffect(() => {
    if (!onTab.current || !focusLost(document)) return;
    document.getElementById(draftTabId(props.selectedTab))?.focus({ preventScroll: true });
  }, [props.selectedTab]);
  const done = useMemo(() => TextBlocks.of(output), [output]);
  const text = live ?? done;
  const textId = useId();
  return (
    <section class="pane output-pane">
      <PaneTitle label={props.label} />
      {props.draftOptions && (
        <div
          class="segmented"
          role="tablist"
          aria-label={props.label}
          onFocusIn={() => (onTab.current = true)}
          onFocusOut={(e) => {
            // Kept while the tab itself goes (its new element takes the focus back).
            if (e.relatedTarget !== null) onTab.current = false;
          }}
        >
          {props.draftOptions.map((_, i) => (
            // A new element when it is selected: the desktop's screen reader speaks a control's
            // state and text as it first read them. The selected tab is described by its option
            // and its verdict, so one key says the whole choice.
            <button
              type="button"
              role="tab"
              key={i === props.selectedTab ? `selected-${i}` : i}
              id={draftTabId(i)}
              class={i === props.selectedTab ? 'selected' : undefined}
              aria-selected={i === props.selectedTab}
              aria-describedby={
                i === props.selectedTab
                  ? [props.spokenId, k_option_id, props.verdict ? k_verdict_id : ''].filter(Boolean).join(' ')
                  : undefined
              }
              tabIndex={i === props.selectedTab ? 0 : -1}
              onClick={() => props.onSelectTab(i)}
              onKeyDown={(e) => {
                const to = arrowTarget(e.key, i, props.draftOptions?.length ?? 1);
                if (to === null) return;
                e.preventDefault();
                props.onSelectTab(to);
                document.getElementById(draftTabId(to))?.focus();
              }}
            >
              {i === props.selectedTab ? (
                <>
                  <span aria-hidden="true">{props.tabLabels[i]}</span>
                  <span class="sr-only">
                    {fill(props.tabSpoken, {
                      name: props.tabLabels[i],
                      n: String(i + 1),
                      count: String(props.draftOptions?.length ?? 1),
                    })}
                  </span>
                </>
              ) : (
                props.tabLabels[i]
              )}
            </button>
          ))}
        </div>
      )}
      {props.draftOptions && (
        <span id={k_option_id} hidden>
          {output}
        </span>
      )}
      {streaming && (props.hideStream || text.isEmpty()) ? (
        <Pulse label={props.thinkingLabel} />
      ) : !streaming && text.isEmpty() && props.emptyLabel ? (
        <p class="note info output-empty">{props.emptyLabel}</p>
      ) : (
        <div
          class="output-text"
          // A reply without tabs (a rewrite's) is a stop of its own once done, named by the pane
          // and described by its text and verdict: new with each text, so none is left stale.
          key={props.draftOptions || streaming ? 'text' : `reply|${output}|${props.verdict?.text ?? ''}`}
          {...(props.draftOptions
            ? {
                id: k_draft_panel_id,
                role: 'tabpanel',
                'aria-labelledby': draftTabId(props.selectedTab),
                'aria-describedby': k_verdict_id,
              }
            : !streaming && output.trim() !== ''
              ? {
                  id: textId,
                  tabIndex: 0,
                  role: 'region',
                  'aria-label': props.label,
                  'aria-describedby': [textId, props.verdict ? k_verdict_id : ''].filter(Boolean).join(' '),
                }
              : {})}
        >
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

// The sections grow while the text streams; each piece is read once. Once it has ended, each
// section is a stop of the focus order, named by its label and described by its text: the
// desktop's screen reader reads nothing of a page but what takes the focus. Its label is a
// heading too.
export function SummaryForm({ label, output, live, streaming, thinkingLabel }: SummaryFormProps) {
  const done = useMemo(() => SummaryStream.of(output), [output]);
  const { sections } = live ?? done;
  const id = useId();
  return (
    <section class="pane output-pane">
      <PaneTitle label={label} />
      {sections.length === 0 && streaming ? (
        <Pulse label={thinkingLabel} />
      ) : (
        <div class="summary">
          {sections.map((s, i) => (
            <div
              class="summary-section"
              key={streaming ? i : `done-${i}`}
              {...(!streaming && {
                tabIndex: 0,
                role: 'region',
                'aria-label': s.label !== '' ? s.label : label,
                'aria-describedby': `${id}-${i}`,
              })}
            >
              {s.label !== '' && (
                <div class="summary-label" role="heading" aria-level={4}>
                  {s.label}
                </div>
              )}
              <div class="summary-body" id={`${id}-${i}`}>
                <TextBlocksView blocks={s.body.all()} cursor={streaming && i === sections.length - 1} />
              </div>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
