// The popup's runs of the model: the evaluation, the three reply actions (draft, summarize,
// rewrite) and the verdict on a reply, each under the generation it began with.
import { Channel } from '../bridge';
import { replyLanguageName } from '../foundation/languages';
import {
  draftOptionsOf,
  parseVerdict,
  plainReply,
  rewrittenReply,
  userNotAddressed,
  type Verdict,
} from '../render/parsers';
import { AnswerFilter, MarkupFilter, visibleAnswer, withoutMarkup } from '../render/reply-text';
import {
  canInsert,
  currentReply,
  cutByLimit,
  isBlank,
  mapActionError,
  verdictRow,
  type HeldRead,
  type Judgement,
} from './popup-rules';
import { k_actions, type ChipAction, type RunAction } from './popup-action-table';
import { k_slow_ms, k_stop_deaf_ms, type Note, type PopupStore } from './popup-state';
import { addPiece, liveAnswer, StreamedText } from './popup-stream';

export class PopupRuns {
  #store: PopupStore;
  #runSeq = 0;
  #runGuard: number | null = null;
  #slowTimer: unknown = null;
  // When the running run's Stop appeared, and the generation the user stopped.
  #busySince = 0;
  #stopAsked: number | null = null;

  constructor(store: PopupStore) {
    this.#store = store;
  }

  get userNotAddressed(): boolean {
    const read = this.#store.state.read;
    return read ? userNotAddressed(this.#store.state.analysis, read.messages, read.currentUser) : false;
  }

  get currentReply(): string {
    const s = this.#store.state;
    return currentReply(s.output, s.draftOptions, s.selectedTab);
  }

  get canInsert(): boolean {
    const s = this.#store.state;
    return canInsert(s.output, s.lastRun, s.failed, s.insertBlock !== null);
  }

  get verdictRow(): { verdict: Verdict | null; checking: boolean } {
    const s = this.#store.state;
    return verdictRow(s.verdicts, s.output);
  }

  // A reset superseded the run in flight: it can no longer write anything, so it need not hold
  // back the next run.
  drop(): void {
    this.#runGuard = null;
    this.stopSlowTimer();
  }

  #startSlowTimer(): void {
    this.stopSlowTimer();
    this.#slowTimer = this.#store.env.setTimer(() => {
      this.#slowTimer = null;
      this.#store.set({ slow: true });
    }, k_slow_ms);
  }

  stopSlowTimer(): void {
    if (this.#slowTimer !== null) this.#store.env.clearTimer(this.#slowTimer);
    this.#slowTimer = null;
  }

  #args(action: string, generation: number, read: HeldRead | null, input: string, draft: string) {
    const s = this.#store.state;
    return {
      generation,
      endpoint: s.settings.endpoint,
      model: s.settings.model,
      action,
      messages: read ? read.messages : [],
      scope: read ? read.scope : 'auto',
      input,
      draft,
      analysis: action === 'evaluate' ? '' : s.analysis,
      language: replyLanguageName(s.settings.language) ?? 'auto',
      currentUser: read?.currentUser ?? null,
    };
  }

  async runAction(action: RunAction): Promise<void> {
    const store = this.#store;
    if (this.#runGuard !== null) return;
    const read = store.state.read;
    if (!read) {
      store.set({ note: { kind: 'err', key: 'note.readFirst' } });
      return;
    }
    const reply = this.currentReply;
    const row = k_actions[action];
    if (row.needsReply && isBlank(reply)) {
      store.set({ note: { kind: 'err', key: 'note.draftFirst' } });
      return;
    }
    const run = ++this.#runSeq;
    this.#runGuard = run;
    const release = () => {
      if (this.#runGuard === run) this.#runGuard = null;
    };
    const resets = store.resets;
    let generation: number;
    try {
      generation = await store.env.invoke<number>('begin_generation');
    } catch (e) {
      release();
      if (resets === store.resets) {
        store.set({
          note: { kind: 'conn-err', text: mapActionError(e) },
          ...(action === 'evaluate' ? { evaluated: true } : {}),
        });
      }
      return;
    }
    // A reset while the number was on its way has superseded this run before it began.
    if (resets !== store.resets) {
      release();
      return;
    }
    store.newest = generation;
    const input = store.state.instruction;
    this.#startSlowTimer();
    this.#busySince = store.env.now();
    store.set({
      busy: true,
      stopped: false,
      note: null,
      streamTarget: row.pane,
      ...(action === 'evaluate'
        ? { analysis: '', reanalyzing: false }
        : {
            output: '',
            draftOptions: null,
            selectedTab: 0,
            verdicts: new Map(),
            failed: false,
            insertBlock: null,
            outputTitle: row.title,
            lastRun: action,
          }),
    });
    const { text, raw, cut, failed, error } = await this.#stream(
      action,
      generation,
      read,
      input,
      row.needsReply ? reply : '',
    );
    release();
    if (generation !== store.newest) return;
    const stopped = this.#stopAsked === generation;
    this.#stopAsked = null;
    this.stopSlowTimer();
    // Content that was only the model's reasoning is a reply with no text, as when the server
    // sends the reasoning in a field of its own.
    const onlyReasoning = !failed && !stopped && isBlank(text) && !isBlank(raw);
    const note: Note | null = failed
      ? { kind: 'conn-err', text: mapActionError(error) }
      : onlyReasoning
        ? { kind: 'conn-err', key: cut ? 'note.cutBeforeAnswer' : 'note.noAnswer' }
        : cut && !isBlank(text)
          ? { kind: 'err', key: 'note.cutByLimit' }
          : null;
    store.set({
      slow: false,
      busy: false,
      streamTarget: null,
      stopped,
      ...(action === 'evaluate' ? { evaluated: true } : {}),
      ...(note === null ? {} : { note }),
      ...((failed || onlyReasoning) && action !== 'evaluate' ? { failed: true } : {}),
    });
    if (onlyReasoning) return;
    const finished = !stopped && !cut && !failed;
    if (row.end === 'options') this.#endDraft(text, generation, finished, cut && !failed);
    else if (row.end === 'reply' && !failed) this.#endRewrite(text, generation, finished);
  }

  // A rewrite is inserted as the reply alone; one the model's limit cut stays on screen, never
  // offered as finished.
  #endRewrite(text: string, generation: number, finished: boolean): void {
    const store = this.#store;
    const reply = rewrittenReply(text);
    if (finished && reply !== '') {
      store.set({ output: reply });
      void this.#verdict(reply, generation);
    } else if (!this.#store.state.stopped) {
      store.set({ output: withoutMarkup(text).trim(), insertBlock: finished ? 'insert.noReply' : 'insert.cut' });
    }
  }

  // A draft shows only its options, each in its tab; a whole answer without any option marker
  // is the reply alone. A draft that ended early shows what it finished, or nothing; one the
  // model's limit cut before any whole option shows its text, not offered for insertion.
  #endDraft(text: string, generation: number, finished: boolean, cut: boolean): void {
    const store = this.#store;
    const options = draftOptionsOf(text, finished);
    if (options.length > 0) {
      store.set({ draftOptions: options, selectedTab: 0, output: options[0], failed: false });
      void this.#verdict(options[0], generation);
      return;
    }
    const reply = finished ? plainReply(text) : '';
    if (reply !== '') store.set({ output: reply });
    else if (finished || cut) {
      // The text so far, without its markers: the option being written when the limit came.
      const shown = draftOptionsOf(text, true).join('\n\n') || withoutMarkup(text).trim();
      store.set({ output: shown, insertBlock: cut ? 'insert.cut' : 'insert.noReply' });
    } else store.set({ output: '' });
  }

  // The text the run's pieces made, and the error it ended in, if any.
  async #stream(
    action: RunAction,
    generation: number,
    read: HeldRead,
    input: string,
    draft: string,
  ): Promise<{ text: string; raw: string; cut: boolean; failed: boolean; error?: unknown }> {
    const store = this.#store;
    const row = k_actions[action];
    const target = row.pane;
    const live = liveAnswer(action);
    // The pieces are read as they come; the pane is drawn again at most twice a frame.
    const streamed = new StreamedText(store.env.requestFrame, () => {
      if (generation === store.newest) store.set({ live });
    });
    // The panes read the answer without the model's reasoning; the text panes without its
    // markup too, as the finished text will be.
    const filter = new AnswerFilter();
    const markup =
      row.markup === 'kept' ? null : new MarkupFilter({ preamble: row.markup === 'dropped with preamble' });
    const onChunk = new Channel<unknown>((piece) => {
      if (generation !== store.newest || typeof piece !== 'string') return;
      let visible = filter.add(piece);
      if (markup !== null) visible = markup.add(visible);
      if (visible !== '') addPiece(live, visible);
      streamed.add(piece);
    });
    let failed = false;
    let cut = false;
    let error: unknown;
    try {
      cut = cutByLimit(
        await store.env.invoke('ai_action', { ...this.#args(action, generation, read, input, draft), onChunk }),
      );
    } catch (e) {
      failed = true;
      error = e;
    }
    streamed.close();
    const text = visibleAnswer(streamed.text);
    // What arrived stays shown, also when the run failed; a draft's raw text never is.
    if (generation === store.newest)
      store.set({
        ...(row.end === 'options' ? {} : { [target]: row.markup === 'kept' ? text : withoutMarkup(text) }),
        live: null,
      });
    return { text, raw: streamed.text, cut, failed, error };
  }

  // A text judged once keeps its verdict: a tab shown again shows it without asking again.
  async #verdict(judged: string, generation: number): Promise<void> {
    const store = this.#store;
    if (generation !== store.newest || store.state.verdicts.has(judged)) return;
    const keep = (judgement: Judgement | undefined) => {
      if (generation !== store.newest) return;
      const verdicts = new Map(store.state.verdicts);
      if (judgement === undefined) verdicts.delete(judged);
      else verdicts.set(judged, judgement);
      store.set({ verdicts });
    };
    keep('checking');
    let text = '';
    const onChunk = new Channel<unknown>((piece) => {
      if (generation === store.newest && typeof piece === 'string') text += piece;
    });
    try {
      await store.env.invoke('ai_action', {
        ...this.#args('verdict', generation, store.state.read, '', judged),
        onChunk,
      });
      keep(parseVerdict(text) ?? null);
    } catch {
      // Not shown; showing the text again asks again.
      keep(undefined);
    }
  }

  commitDraftTab(index: number): void {
    const options = this.#store.state.draftOptions;
    if (!options) return;
    this.#store.set({ selectedTab: index, output: options[index] });
    void this.#verdict(options[index], this.#store.newest);
  }

  // ---- the controls that start or stop a run ----

  draft(): void {
    if (this.userNotAddressed) this.#store.set({ confirmation: true });
    else void this.runAction('draft');
  }

  confirmDraft(go: boolean): void {
    this.#store.set({ confirmation: false });
    if (go) void this.runAction('draft');
  }

  // A chip's action runs at once, or once its instruction is written.
  chip(action: ChipAction): void {
    this.#store.set({ activeChip: action, note: null });
    if (!k_actions[action].chip?.opensField) void this.runAction(action);
  }

  setInstruction(text: string): void {
    this.#store.set({ instruction: text });
  }

  stopOrRegenerate(): void {
    const store = this.#store;
    const s = store.state;
    if (s.busy) {
      if (store.env.now() - this.#busySince < k_stop_deaf_ms) return;
      this.#stopAsked = store.newest;
      store.env.invoke('cancel_generation').catch(() => {});
    } else if (s.lastRun) void this.runAction(s.lastRun);
  }

  retry(): void {
    if (this.#store.state.lastRun) void this.runAction(this.#store.state.lastRun);
  }
}
