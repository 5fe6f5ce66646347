// The assistant panel of the main window: what was read, its analysis, the reply actions.
import { useContext, useEffect, useId, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { AnalysisPane } from '../components/analysis-pane';
import { Announcer } from '../components/announcer';
import { Said, useSaying } from '../components/said';
import { ConfirmDialog } from '../components/confirm-dialog';
import { ReplyForm, SummaryForm } from '../components/output-pane';
import { watchDragGesture } from '../foundation/drag-region';
import { hostKind } from '../foundation/host';
import { interfaceLanguage } from '../foundation/languages';
import { analysisLanguage, keepKnownParticipants, parseParticipants } from '../render/parsers';
import { fill } from '../texts';
import { TextsContext } from '../texts/context';
import { bringIntoView, watchUserScroll } from './output-into-view';
import { PopupModel, type Note, type PopupEnv } from './popup-model';
import { displayName, participantNames, pickerChannels } from './popup-rules';
import { PopupBottom, PopupTop } from './popup-bars';
import { liveTextOf, usePopupFocus } from './popup-speech';
import { ReminderNotificationListener } from './reminder-listener';
import { k_actions, k_chip_actions, leftOptions } from './popup-action-table';
import '../styles/popup.css';

function usePopupModel(env?: Partial<PopupEnv>): PopupModel {
  const [model] = useState(() => new PopupModel(env));
  const [, redraw] = useReducer((n: number, _: void) => n + 1, 0);
  useLayoutEffect(() => {
    const off = model.subscribe(() => redraw());
    model.mount();
    return () => {
      off();
      model.unmount();
    };
  }, [model]);
  return model;
}

function NoteLine({ note, text, children }: { note: Note; text: string; children?: preact.ComponentChildren }) {
  const cls = note.kind === 'info' ? 'info' : 'err';
  return (
    <div class={`note ${cls}`} role={cls === 'err' ? 'alert' : 'status'}>
      {note.kind === 'info' ? 'ℹ️ ' : '⚠️ '}
      <bdi dir="auto">{text}</bdi>
      {children}
    </div>
  );
}

export function PopupView({ env }: { env?: Partial<PopupEnv> } = {}) {
  const model = usePopupModel(env);
  const s = model.state;
  const look = useContext(TextsContext);
  const lang = s.settings.language;
  const tr = (key: string) => look(lang, key) ?? '';
  const panel = useRef<HTMLDivElement>(null);
  const instructionField = useRef<HTMLInputElement>(null);
  const scrollArea = useRef<HTMLDivElement>(null);
  const outputWrap = useRef<HTMLDivElement>(null);
  const userScroll = useRef<ReturnType<typeof watchUserScroll> | null>(null);

  // The page's one key handler, and the drags that start a window move.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => model.onKeyDown(e);
    document.addEventListener('keydown', onKey);
    const stopDrags = watchDragGesture(() => model.onDragStarted());
    return () => {
      document.removeEventListener('keydown', onKey);
      stopDrags();
    };
  }, [model]);

  // A show replays the rise: the class goes, a layout is forced, the class comes back.
  useLayoutEffect(() => {
    const el = panel.current;
    if (!el || s.appear === 0) return;
    el.classList.remove('rise');
    void el.offsetWidth;
    el.classList.add('rise');
  }, [s.appear]);

  // Drawn anew in another language, the scroll area keeps where it was: read from the old one
  // before the new one replaces it, given to the new one before it is painted.
  const drawnIn = useRef(lang);
  const keptScroll = useRef(0);
  if (drawnIn.current !== lang) {
    drawnIn.current = lang;
    keptScroll.current = scrollArea.current?.scrollTop ?? 0;
  }
  useLayoutEffect(() => {
    if (scrollArea.current && keptScroll.current > 0) scrollArea.current.scrollTop = keptScroll.current;
    keptScroll.current = 0;
  }, [lang]);

  useEffect(() => {
    const area = scrollArea.current;
    if (!area) return;
    const watch = watchUserScroll(area, env?.now ?? (() => performance.now()));
    userScroll.current = watch;
    return () => {
      watch.stop();
      userScroll.current = null;
    };
  }, [lang]);

  // A run of Draft, Summarize or Rewrite shows its output below the fold. From its start the
  // output is kept in sight as it takes its place (the reply's text may come only at the end),
  // until the run ends or the user scrolls.
  const outputStreaming = s.streamTarget === 'output';
  const following = useRef(false);
  useLayoutEffect(() => {
    if (outputStreaming) following.current = true;
  }, [outputStreaming]);
  useLayoutEffect(() => {
    if (!following.current) return;
    const area = scrollArea.current;
    const out = outputWrap.current;
    if (!area || !out || (userScroll.current?.scrolling() ?? false)) {
      following.current = false;
      return;
    }
    bringIntoView(area, out);
    if (!outputStreaming) following.current = false;
  });

  // The chip that asks for an instruction first shows its field.
  const fieldAction = s.activeChip !== null && k_actions[s.activeChip].chip?.opensField ? s.activeChip : null;
  const showField = fieldAction !== null;
  useEffect(() => {
    if (showField) instructionField.current?.focus();
  }, [showField]);

  const read = s.read;
  const messages = read?.messages ?? [];
  // Read from the analysis once per analysis, not at every redraw.
  const addressed = useMemo(
    () =>
      keepKnownParticipants(parseParticipants(s.analysis), messages, read?.currentUser).filter(
        (p) => p.status !== 'not-addressed',
      ),
    [s.analysis, read],
  );
  const analysisLocale = useMemo(
    () => interfaceLanguage(lang !== 'auto' ? lang : analysisLanguage(s.analysis)),
    [lang, s.analysis],
  );
  const userNotAddressed = useMemo(() => model.userNotAddressed, [model, s.analysis, read]);
  const live = s.live;
  const spec = s.channels.find((c) => c.id === s.source);
  const picker = pickerChannels(s.channels);
  const showPicker = s.source === null && !s.preparing && s.channelsLoaded && s.platformKnown && s.missedShowChecked;
  const reply = model.currentReply;
  const verdict = model.verdictRow;
  const noActions = s.busy || !read || !s.evaluated;
  const hasTabs = leftOptions(s.lastRun) && s.draftOptions !== null;
  // A draft stopped before it finished any option: nothing to insert, and the popup says why.
  const stoppedEmpty = s.stopped && !s.busy && leftOptions(s.lastRun) && s.output.trim() === '';
  // While the confirmation is open nothing behind it takes a press or the focus.
  const behind = s.confirmation ? { inert: true } : {};
  const thinking = s.slow ? tr('analysis.slow') : tr('stage.generating');
  const scopeLabel = read ? look(lang, `scope.${read.scope}`) : undefined;
  const noteText = (n: Note) => (n.key ? fill(tr(n.key), n.values ?? {}) : (n.text ?? ''));

  // What a screen reader hears, politely: a run's start and end and its outcome, once each.
  const liveText = liveTextOf(s, tr, stoppedEmpty, verdict);
  // The desktop's screen reader speaks only the control that takes the focus, its name and its
  // description: the focus spots of a run are described by what the announcer says, and by
  // every note (an error, the result of Insert), the evaluation by the analysis itself.
  const spokenId = useId();
  const examplesId = useId();
  const readId = useId();
  const analysisId = useId();
  const spokenText = [liveText, s.note !== null ? noteText(s.note) : ''].filter((t) => t !== '').join('. ');
  const said = useRef({ text: '', n: 0 });
  if (spokenText !== said.current.text) said.current = { text: spokenText, n: said.current.n + 1 };
  const describedBy = spokenText !== '' ? spokenId : undefined;
  // A run started from the instruction field is said there, where the user types: the field is
  // drawn anew, described by each text in turn, and keeps its caret.
  const atField = useSaying();
  useLayoutEffect(() => {
    if (fieldAction === null) return;
    const el = document.activeElement;
    if (el === null || el.getAttribute('data-said') !== atField.at()['data-said']) return;
    atField.say(spokenText);
  }, [said.current.n]);
  usePopupFocus(s, showPicker, said.current.n, lang);
  // Only there: elsewhere the live region is heard and the focus waits on the pane a run fills.
  const desktop = hostKind() === 'desktop';

  return (
    <>
      <ReminderNotificationListener />
      {/* Drawn anew in another language: the desktop's screen reader keeps the names it first
          read. */}
      <div class="popup rise" ref={panel} key={lang}>
        <Announcer text={liveText} />
        <p class="sr-only" id={spokenId} aria-hidden="true">
          {spokenText}
        </p>
        {desktop && (s.busy || s.reading) && spokenText !== '' && (
          // Where the focus waits while a read or a run goes on: a new one for each text it says.
          <div key={said.current.n} class="sr-only spoken-status" role="region" tabIndex={-1} aria-label={spokenText} />
        )}
        <PopupTop state={s} model={model} tr={tr} behind={behind} picker={showPicker ? picker : null} />

        <div class="popup-scroll" ref={scrollArea}>
          {spec?.needsAxPermission && s.permission === 'missing' && (
            <section class="popup-section permission-block" {...behind}>
              <div class="note err">{'⚠️ ' + tr('note.noPermission')}</div>
              <button type="button" class="btn" onClick={() => model.openAccessibilitySettings()}>
                {tr('note.openSettings.ax')}
              </button>
            </section>
          )}

          {/* Which app and conversation was read, said with the evaluation. */}
          <span class="sr-only" id={readId} aria-hidden="true">
            {read
              ? [
                  s.source !== null ? displayName(s.source, s.channels) : '',
                  read.conversation,
                  scopeLabel ?? '',
                  `${read.messageCount} ${tr('scope.msgs')}`,
                ]
                  .filter((t) => t !== '')
                  .join(', ')
              : ''}
          </span>
          <section class="popup-section scope-section" {...behind}>
            <div class="scope-line">
              <span class="scope-text">
                {'📌 '}
                <b>
                  <bdi dir="auto">{read?.conversation ? read.conversation : '—'}</bdi>
                </b>
                {read && (
                  <span class="scope-meta">
                    {scopeLabel ? ` · ${scopeLabel}` : ''}
                    {` · ${read.messageCount} ${tr('scope.msgs')}`}
                  </span>
                )}
              </span>
              <button type="button" class="chip-btn read-btn" disabled={s.reading} onClick={() => void model.read()}>
                {s.reading ? tr('scope.reading.busy') : tr('scope.read')}
              </button>
            </div>
            {s.coverage !== null && <div class="coverage note info">{'ℹ️ ' + s.coverage}</div>}
          </section>

          <div
            class="popup-section analysis-wrap"
            id={analysisId}
            tabIndex={-1}
            style={{ opacity: s.analysisFaded ? 0 : 1 }}
            {...behind}
          >
            <AnalysisPane
              analysis={s.analysis}
              live={live?.kind === 'rows' ? live.rows : null}
              streaming={s.streamTarget === 'analysis'}
              reading={s.reading}
              reanalyzing={s.reanalyzing}
              slow={s.slow}
              addressedParticipants={addressed}
              participantNames={participantNames(messages)}
              userNotAddressed={userNotAddressed}
              analysisLocale={analysisLocale}
              labels={{
                title: tr('analysis.title'),
                empty: tr('analysis.empty'),
                reading: tr('stage.reading'),
                evaluating: tr('stage.evaluating'),
                slow: tr('analysis.slow'),
                notParticipant: look(analysisLocale, 'warn.notParticipant') ?? '',
              }}
            />
          </div>

          <section class="popup-section actions" {...behind}>
            <h3 class="pane-title">{tr('actions.title')}</h3>
            <button
              type="button"
              key={noActions ? 'draft-off' : 'draft'}
              class="draft-btn"
              aria-describedby={describedBy && s.evaluated ? `${spokenId} ${readId} ${analysisId}` : describedBy}
              disabled={noActions}
              onClick={() => model.draft()}
            >
              {tr('actions.draft')}
            </button>
            <div class="action-chips">
              {k_chip_actions.map((action) => {
                const { chip, needsReply } = k_actions[action];
                const noReply = needsReply && reply.trim() === '';
                const off = noActions || noReply;
                return (
                  <button
                    type="button"
                    key={off ? `${action}-off` : action}
                    class={`chip-btn${s.activeChip === action ? ' active' : ''}`}
                    data-action={action}
                    // A chip that starts its run at once says what the run says.
                    aria-describedby={chip?.opensField ? undefined : describedBy}
                    disabled={off}
                    title={noReply ? tr('note.draftFirst') : undefined}
                    onClick={() => model.chip(action)}
                  >
                    {chip && tr(chip.label)}
                  </button>
                );
              })}
            </div>
          </section>

          {(s.output !== '' || outputStreaming || stoppedEmpty) && (
            <div class="popup-section output-wrap" ref={outputWrap} tabIndex={-1} {...behind}>
              {s.lastRun !== null && k_actions[s.lastRun].stream === 'summary' ? (
                <SummaryForm
                  label={tr('out.summary')}
                  output={s.output}
                  live={live?.kind === 'summary' ? live.summary : null}
                  streaming={outputStreaming}
                  thinkingLabel={thinking}
                />
              ) : (
                <ReplyForm
                  label={tr(s.outputTitle)}
                  draftOptions={hasTabs ? (s.draftOptions ?? undefined) : undefined}
                  selectedTab={s.selectedTab}
                  onSelectTab={(i) => model.commitDraftTab(i)}
                  tabLabels={[tr('draft.concise'), tr('draft.detailed'), tr('draft.clarifying')]}
                  tabSpoken={tr('draft.tabSpoken')}
                  spokenId={describedBy}
                  output={s.output}
                  live={live?.kind === 'text' ? live.text : null}
                  streaming={outputStreaming}
                  hideStream={outputStreaming && s.lastRun !== null && k_actions[s.lastRun].stream === 'hidden'}
                  thinkingLabel={thinking}
                  emptyLabel={stoppedEmpty ? tr('out.stopped') : undefined}
                  verdict={verdict.verdict ?? undefined}
                  verdictBusy={verdict.checking}
                  checkingLabel={tr('out.checking')}
                />
              )}
            </div>
          )}

          {fieldAction !== null && (
            <section class="popup-section instruction" {...behind}>
              {/* Named by its action; its examples are its description, in words. */}
              <input
                ref={instructionField}
                type="text"
                class="instruction-field"
                key={atField.key('field')}
                {...atField.at()}
                aria-label={tr(k_actions[fieldAction].chip?.label ?? 'actions.rewrite')}
                aria-describedby={[atField.at()['aria-describedby'], examplesId].filter(Boolean).join(' ')}
                placeholder={tr('ph.rewrite')}
                value={s.instruction}
                onInput={(e) => model.setInstruction((e.currentTarget as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey && !e.isComposing) {
                    e.preventDefault();
                    void model.runAction(fieldAction);
                  }
                }}
              />
              <span class="sr-only" id={examplesId} aria-hidden="true">
                {tr('ph.rewrite').replace(/\s*·\s*/g, ', ')}
              </span>
              <Said saying={atField} region={false} />
              <button
                type="button"
                // New with each text it is described by: none is left stale on it.
                key={`${s.busy ? 'send-off' : 'send'}|${said.current.n}`}
                class="btn accent"
                aria-describedby={describedBy}
                disabled={s.busy}
                onClick={() => void model.runAction(fieldAction)}
              >
                {tr('actions.send')}
              </button>
            </section>
          )}

          {s.confirmation && (
            <section class="popup-section">
              <ConfirmDialog
                text={'⚠️ ' + tr('warn.notMentioned')}
                confirm={tr('warn.continue')}
                cancel={tr('warn.cancel')}
                onConfirm={() => model.confirmDraft(true)}
                onCancel={() => model.confirmDraft(false)}
              />
            </section>
          )}

          {s.note !== null && (
            <section
              key={said.current.n}
              class="popup-section note-section"
              {...behind}
              {...(desktop && { tabIndex: -1, role: 'region', 'aria-label': noteText(s.note) })}
            >
              <NoteLine note={s.note} text={noteText(s.note)}>
                {s.note.kind === 'conn-err' && (
                  <span class="note-buttons">
                    <button type="button" class="btn" onClick={() => model.openSettings()}>
                      {tr('note.openSettings')}
                    </button>
                    {s.lastRun !== null && (
                      <button type="button" class="btn" onClick={() => model.retry()}>
                        {tr('note.retry')}
                      </button>
                    )}
                  </span>
                )}
              </NoteLine>
            </section>
          )}
        </div>

        <PopupBottom state={s} model={model} tr={tr} behind={behind} describedBy={describedBy} hasTabs={hasTabs} />
      </div>
    </>
  );
}
