// The popup's state and its procedures: showing, reading, the action runs and insertion.
// Async steps read the live state from here, so a late answer never acts on a stale copy.
import { Channel, hideWindow, invoke, listen, onBlur, onWindowState, windowState, type UnlistenFn } from '../bridge';
import { startsDrag } from '../foundation/drag-region';
import { replyLanguageName } from '../foundation/languages';
import { platform as defaultPlatform } from '../foundation/platform';
import { loadConfig, type Config } from '../foundation/settings';
import { applyTheme } from '../foundation/theme';
import { parseVerdict, splitDraftOptions, userNotAddressed, type Verdict } from '../render/parsers';
import type { TextKey } from '../texts';
import {
  canInsert,
  currentReply,
  decideShowMode,
  displayName,
  errorText,
  isBlank,
  mapActionError,
  needsWholeThread,
  nextTab,
  threadProgressText,
  type ChannelSpec,
  type ConversationRead,
  type HeldRead,
} from './popup-rules';

export type RunAction = 'evaluate' | 'draft' | 'summarize' | 'rewrite';
export type OutputAction = Exclude<RunAction, 'evaluate'>;

// A note holds a text key (looked up when drawn) or a text shown as it is.
export interface Note {
  kind: 'err' | 'info' | 'conn-err';
  key?: TextKey;
  values?: Record<string, string>;
  text?: string;
}

export interface PopupState {
  source: string | null;
  channels: ChannelSpec[];
  channelsLoaded: boolean;
  platformKnown: boolean;
  permission: 'not-asked' | 'granted' | 'missing';
  settings: { endpoint: string; model: string; language: string };
  read: HeldRead | null;
  reading: boolean;
  preparing: boolean;
  reanalyzing: boolean;
  analysis: string;
  output: string;
  outputTitle: 'out.reply' | 'out.summary';
  draftOptions: [string, string, string] | null;
  selectedTab: number;
  verdict: Verdict | null;
  verdictBusy: boolean;
  lastRun: OutputAction | null;
  activeChip: 'summarize' | 'rewrite' | null;
  instruction: string;
  busy: boolean;
  streamTarget: 'analysis' | 'output' | null;
  slow: boolean;
  evaluated: boolean;
  note: Note | null;
  coverage: string | null;
  confirmation: boolean;
  analysisFaded: boolean;
  // Counts the shows that replay the panel's rise.
  appear: number;
}

export interface PopupEnv {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: typeof listen;
  onBlur: (handler: () => void) => () => void;
  onWindowState: typeof onWindowState;
  // False only once the window is known to be hidden.
  isVisible: () => boolean;
  hideWindow: () => Promise<void>;
  loadConfig: () => Promise<Config>;
  applyTheme: (theme: string) => void;
  platform: { isWindows(): Promise<boolean> };
  requestFrame: (callback: () => void) => void;
  setTimer: (callback: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  now: () => number;
  addFocusListener: (handler: () => void) => () => void;
}

export const k_slow_ms = 5_000;
export const k_fade_ms = 150;
export const k_drag_grace_ms = 400;

function defaultEnv(): PopupEnv {
  return {
    invoke,
    listen,
    onBlur,
    onWindowState,
    isVisible: () => windowState()?.visible !== false,
    hideWindow,
    loadConfig,
    applyTheme: (theme) => applyTheme(theme),
    platform: defaultPlatform,
    requestFrame: (callback) => {
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => callback());
      else callback();
    },
    setTimer: (callback, ms) => setTimeout(callback, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    addFocusListener: (handler) => {
      window.addEventListener('focus', handler);
      return () => window.removeEventListener('focus', handler);
    },
  };
}

export function initialState(): PopupState {
  return {
    source: null,
    channels: [],
    channelsLoaded: false,
    platformKnown: false,
    permission: 'not-asked',
    settings: { endpoint: 'http://localhost:1234', model: '', language: 'auto' },
    read: null,
    reading: false,
    preparing: false,
    reanalyzing: false,
    analysis: '',
    output: '',
    outputTitle: 'out.reply',
    draftOptions: null,
    selectedTab: 0,
    verdict: null,
    verdictBusy: false,
    lastRun: null,
    activeChip: null,
    instruction: '',
    busy: false,
    streamTarget: null,
    slow: false,
    evaluated: false,
    note: null,
    coverage: null,
    confirmation: false,
    analysisFaded: false,
    appear: 0,
  };
}

function cleared(): Partial<PopupState> {
  return {
    analysis: '',
    output: '',
    verdict: null,
    verdictBusy: false,
    draftOptions: null,
    selectedTab: 0,
    evaluated: false,
    activeChip: null,
    instruction: '',
    lastRun: null,
    confirmation: false,
  };
}

function asRead(value: unknown): HeldRead {
  if (typeof value !== 'object' || value === null) throw 'invalid conversation payload from backend';
  const read = value as ConversationRead;
  const messages = Array.isArray(read.messages) ? read.messages : [];
  return { ...read, messages, messageCount: messages.length };
}

const isTextField = (el: Element | null): boolean =>
  !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || (el as HTMLElement).isContentEditable === true);

export class PopupModel {
  state: PopupState = initialState();
  #env: PopupEnv;
  #watchers = new Set<() => void>();
  #unlisten: (Promise<UnlistenFn | null> | (() => void))[] = [];
  #mounted = false;

  // Outside the drawn state: they never change what is on screen by themselves.
  #newest = 0;
  #resets = 0;
  #runSeq = 0;
  #runGuard: number | null = null;
  #showGuard = false;
  #lastEvaluated: HeldRead | null = null;
  #dragStart: number | null = null;
  #slowTimer: unknown = null;
  #permissionWatch: (() => void) | null = null;

  constructor(env: Partial<PopupEnv> = {}) {
    this.#env = { ...defaultEnv(), ...env };
  }

  subscribe(watcher: () => void): () => void {
    this.#watchers.add(watcher);
    return () => this.#watchers.delete(watcher);
  }

  get newestGeneration(): number {
    return this.#newest;
  }

  #set(patch: Partial<PopupState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    if (patch.source !== undefined && patch.source !== before.source) this.#watchPermission();
    for (const w of [...this.#watchers]) w();
  }

  #spec(id: string | null): ChannelSpec | undefined {
    return id === null ? undefined : this.state.channels.find((c) => c.id === id);
  }

  // ---- lifecycle ----

  mount(): void {
    if (this.#mounted) return;
    this.#mounted = true;
    const env = this.#env;
    env
      .invoke<unknown>('list_channels')
      .then(
        (list) => {
          if (this.#mounted && Array.isArray(list)) this.#set({ channels: list as ChannelSpec[] });
        },
        () => {},
      )
      .finally(() => {
        if (!this.#mounted) return;
        this.#set({ channelsLoaded: true });
        this.#watchPermission();
      });
    env.platform.isWindows().finally(() => {
      if (this.#mounted) this.#set({ platformKnown: true });
    });
    this.reloadSettings();
    const keep = (p: Promise<UnlistenFn>) => this.#unlisten.push(p.catch(() => null));
    keep(env.listen<{ trigger?: unknown } | null>('popup-shown', (ev) => void this.onShown(ev.payload)));
    keep(env.listen('popup-shown', () => this.reloadSettings()));
    keep(env.listen('config-changed', () => this.reloadSettings()));
    this.#unlisten.push(env.onBlur(() => this.onWindowBlur()));
  }

  unmount(): void {
    if (!this.#mounted) return;
    this.#mounted = false;
    for (const u of this.#unlisten.splice(0)) {
      if (typeof u === 'function') u();
      else void u.then((off) => off?.().catch(() => {}));
    }
    this.#permissionWatch?.();
    this.#permissionWatch = null;
    this.#stopSlowTimer();
  }

  reloadSettings(): void {
    this.#env.loadConfig().then(
      (c) => {
        if (!this.#mounted) return;
        this.#set({ settings: { endpoint: c.endpoint, model: c.model, language: c.language } });
        this.#env.applyTheme(c.theme);
      },
      () => {},
    );
  }

  // ---- permission ----

  #askPermission(): void {
    this.#env.invoke<unknown>('ax_permission').then(
      (v) => {
        if (typeof v === 'boolean') this.#set({ permission: v ? 'granted' : 'missing' });
      },
      (e) => console.error('ax_permission:', e),
    );
  }

  // Asked when the source or the channel list changes, and again whenever the page gets focus.
  #watchPermission(): void {
    this.#permissionWatch?.();
    this.#permissionWatch = null;
    if (!this.#mounted || !this.#spec(this.state.source)?.needsAxPermission) return;
    this.#askPermission();
    const ask = () => this.#askPermission();
    const offFocus = this.#env.addFocusListener(ask);
    let focused = true;
    const offWindow = this.#env.onWindowState((s) => {
      if (s.focused && !focused) ask();
      focused = s.focused;
    });
    this.#permissionWatch = () => {
      offFocus();
      offWindow();
    };
  }

  // ---- showing ----

  async onShown(payload: { trigger?: unknown } | null | undefined): Promise<void> {
    if (this.#showGuard) return;
    this.#showGuard = true;
    const env = this.#env;
    try {
      const trigger = typeof payload?.trigger === 'string' ? payload.trigger : 'system';
      let detected: string | null = null;
      try {
        const v = await env.invoke<unknown>('get_detected_source');
        detected = typeof v === 'string' && v !== '' ? v : null;
      } catch {
        detected = null;
      }
      const mode = decideShowMode({ trigger, hasPriorRead: this.state.read !== null, liveSource: detected });
      if (mode === 'preserve') {
        this.#set({ preparing: false, appear: this.state.appear + 1 });
        return;
      }
      const autoread = mode === 'fresh-autoread';
      this.#set({ appear: this.state.appear + 1, ...(autoread ? { reanalyzing: true } : {}) });
      let faded = false;
      if (autoread && this.state.read !== null) {
        faded = true;
        this.#set({ analysisFaded: true });
        await new Promise<void>((resolve) => env.setTimer(resolve, k_fade_ms));
      }

      this.reset();
      this.#set({ preparing: true });
      let chosen: string | null = null;
      try {
        const record = await env.loadConfig().catch(() => null);
        chosen = detected ?? record?.lastSource ?? null;
        if (chosen !== null) {
          this.#set({ source: chosen });
          await env.invoke('set_last_source', { source: chosen }).catch(() => {});
        }
        if (this.#spec(chosen ?? this.state.source)?.needsAxPermission) {
          const v = await env.invoke<unknown>('ax_permission').catch(() => undefined);
          if (typeof v === 'boolean') this.#set({ permission: v ? 'granted' : 'missing' });
        }
      } finally {
        this.#set({ preparing: false });
      }
      if (autoread) {
        if (faded) this.#set({ analysisFaded: false });
        await this.read(chosen ?? undefined);
      }
    } finally {
      this.#showGuard = false;
    }
  }

  // Drops every run in flight and everything read; the source and permission stay.
  reset(): void {
    this.#lastEvaluated = null;
    this.#newest += 1;
    this.#resets += 1;
    // The superseded call can no longer write anything, so it need not hold back the next run.
    this.#runGuard = null;
    this.#stopSlowTimer();
    this.#set({ read: null, ...cleared(), note: null, coverage: null, slow: false, busy: false, streamTarget: null });
    this.#env.invoke('cancel_generation').catch(() => {});
  }

  // ---- reading ----

  async read(id: string | undefined = this.state.source ?? undefined): Promise<void> {
    if (!id) return;
    const env = this.#env;
    this.#set({ reading: true, note: null, coverage: null });
    try {
      const spec = this.#spec(id);
      const scope = spec?.defaultScope ?? 'auto';
      let held = asRead(await env.invoke('read_conversation', { app: id, scope }));
      if (spec?.streamsFull && needsWholeThread(held)) held = await this.#wholeThread(id, held);
      const patch: Partial<PopupState> = { ...cleared(), read: held, coverage: held.note ? held.note : null };
      if (held.coverage?.found === false) {
        patch.reanalyzing = false;
        patch.note = { kind: 'err', key: 'note.noThread' };
      }
      if (held.messages.length === 0) patch.reanalyzing = false;
      this.#set(patch);
    } catch (e) {
      this.#set({ reanalyzing: false, note: { kind: 'err', text: errorText(e) } });
    } finally {
      this.#set({ reading: false });
    }
    this.#autoEvaluate();
  }

  async #wholeThread(id: string, first: HeldRead): Promise<HeldRead> {
    const env = this.#env;
    const resets = this.#resets;
    let generation: number;
    try {
      generation = await env.invoke<number>('begin_generation');
    } catch (e) {
      if (resets === this.#resets) this.#set({ note: { kind: 'err', text: errorText(e) } });
      return first;
    }
    if (resets === this.#resets) this.#newest = generation;
    const onProgress = new Channel<{ read?: unknown; total?: unknown }>((p) => {
      if (generation !== this.#newest || typeof p?.read !== 'number') return;
      this.#set({ coverage: threadProgressText(p.read, p.total) });
    });
    try {
      const whole = await env.invoke('read_thread_full', {
        generation,
        target: id === 'sim' ? 'sim' : 'slack',
        onProgress,
      });
      return asRead(whole);
    } catch (e) {
      if (generation === this.#newest) this.#set({ note: { kind: 'err', text: errorText(e) } });
      return first;
    }
  }

  #autoEvaluate(): void {
    const read = this.state.read;
    if (!read || read.messages.length === 0 || read === this.#lastEvaluated) return;
    this.#lastEvaluated = read;
    void this.runAction('evaluate');
  }

  // ---- action runs ----

  get userNotAddressed(): boolean {
    const read = this.state.read;
    return read ? userNotAddressed(this.state.analysis, read.messages, read.currentUser) : false;
  }

  get currentReply(): string {
    const s = this.state;
    return currentReply(s.output, s.draftOptions, s.selectedTab);
  }

  get canInsert(): boolean {
    return canInsert(this.state.output, this.state.lastRun);
  }

  #startSlowTimer(): void {
    this.#stopSlowTimer();
    this.#slowTimer = this.#env.setTimer(() => {
      this.#slowTimer = null;
      this.#set({ slow: true });
    }, k_slow_ms);
  }

  #stopSlowTimer(): void {
    if (this.#slowTimer !== null) this.#env.clearTimer(this.#slowTimer);
    this.#slowTimer = null;
  }

  #args(action: string, generation: number, read: HeldRead | null, input: string, draft: string) {
    const s = this.state;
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
    if (this.#runGuard !== null) return;
    const read = this.state.read;
    if (!read) {
      this.#set({ note: { kind: 'err', key: 'note.readFirst' } });
      return;
    }
    const reply = this.currentReply;
    if (action === 'rewrite' && isBlank(reply)) {
      this.#set({ note: { kind: 'err', key: 'note.draftFirst' } });
      return;
    }
    const run = ++this.#runSeq;
    this.#runGuard = run;
    const release = () => {
      if (this.#runGuard === run) this.#runGuard = null;
    };
    const resets = this.#resets;
    let generation: number;
    try {
      generation = await this.#env.invoke<number>('begin_generation');
    } catch (e) {
      release();
      if (resets === this.#resets) {
        this.#set({ note: { kind: 'conn-err', text: mapActionError(errorText(e)) }, ...(action === 'evaluate' ? { evaluated: true } : {}) });
      }
      return;
    }
    // A reset while the number was on its way has superseded this run before it began.
    if (resets !== this.#resets) {
      release();
      return;
    }
    this.#newest = generation;
    const input = this.state.instruction;
    this.#startSlowTimer();
    this.#set({
      busy: true,
      note: null,
      streamTarget: action === 'evaluate' ? 'analysis' : 'output',
      ...(action === 'evaluate'
        ? { analysis: '', reanalyzing: false }
        : {
            output: '',
            verdict: null,
            verdictBusy: false,
            outputTitle: action === 'summarize' ? 'out.summary' : 'out.reply',
            lastRun: action,
          }),
    });
    let text = '';
    try {
      text = await this.#stream(action, generation, read, input, action === 'rewrite' ? reply : '');
    } catch (e) {
      if (generation === this.#newest) this.#set({ note: { kind: 'conn-err', text: mapActionError(errorText(e)) } });
      text = '';
    }
    release();
    if (generation !== this.#newest) return;
    this.#stopSlowTimer();
    this.#set({ slow: false, busy: false, streamTarget: null, ...(action === 'evaluate' ? { evaluated: true } : {}) });
    if (action === 'draft' && !isBlank(text)) {
      const options = splitDraftOptions(text);
      if (options) {
        this.#set({ draftOptions: options, selectedTab: 0, output: options[0] });
        void this.#verdict(options[0], generation);
      }
    } else if (action === 'rewrite' && !isBlank(text)) {
      void this.#verdict(text, generation);
    }
  }

  // Pieces go to an accumulator; at most one frame update sets the whole text.
  async #stream(action: RunAction, generation: number, read: HeldRead, input: string, draft: string): Promise<string> {
    const target = action === 'evaluate' ? 'analysis' : 'output';
    let text = '';
    let pending = false;
    let done = false;
    const show = () => {
      if (generation === this.#newest) this.#set({ [target]: text });
    };
    const onChunk = new Channel<unknown>((piece) => {
      if (generation !== this.#newest || typeof piece !== 'string') return;
      text += piece;
      if (pending) return;
      pending = true;
      this.#env.requestFrame(() => {
        pending = false;
        if (!done) show();
      });
    });
    try {
      await this.#env.invoke('ai_action', { ...this.#args(action, generation, read, input, draft), onChunk });
    } finally {
      done = true;
    }
    show();
    return text;
  }

  async #verdict(judged: string, generation: number): Promise<void> {
    if (generation !== this.#newest) return;
    this.#set({ verdictBusy: true });
    let text = '';
    const onChunk = new Channel<unknown>((piece) => {
      if (generation === this.#newest && typeof piece === 'string') text += piece;
    });
    try {
      await this.#env.invoke('ai_action', { ...this.#args('verdict', generation, this.state.read, '', judged), onChunk });
      if (generation === this.#newest) this.#set({ verdict: parseVerdict(text) ?? null });
    } catch {
      // A verdict that cannot be had is simply not shown.
    } finally {
      if (generation === this.#newest) this.#set({ verdictBusy: false });
    }
  }

  commitDraftTab(index: number): void {
    const options = this.state.draftOptions;
    if (!options) return;
    this.#set({ selectedTab: index, output: options[index] });
    void this.#verdict(options[index], this.#newest);
  }

  // ---- controls ----

  draft(): void {
    if (this.userNotAddressed) this.#set({ confirmation: true });
    else void this.runAction('draft');
  }

  confirmDraft(go: boolean): void {
    this.#set({ confirmation: false });
    if (go) void this.runAction('draft');
  }

  summarize(): void {
    this.#set({ activeChip: 'summarize', note: null });
    void this.runAction('summarize');
  }

  openRewrite(): void {
    this.#set({ activeChip: 'rewrite', note: null });
  }

  setInstruction(text: string): void {
    this.#set({ instruction: text });
  }

  stopOrRegenerate(): void {
    if (this.state.busy) this.#env.invoke('cancel_generation').catch(() => {});
    else if (this.state.lastRun) void this.runAction(this.state.lastRun);
  }

  retry(): void {
    if (this.state.lastRun) void this.runAction(this.state.lastRun);
  }

  pickSource(id: string): void {
    this.#set({ source: id });
    this.#env.invoke('set_last_source', { source: id }).catch((e) => this.#set({ note: { kind: 'err', text: errorText(e) } }));
  }

  openSettings(): void {
    this.#env.invoke('open_settings').catch(() => {});
  }

  openAccessibilitySettings(): void {
    this.#env.invoke('open_accessibility_settings').catch(() => {});
  }

  hide(): void {
    this.#env.hideWindow().catch(() => {});
  }

  async insertReply(): Promise<void> {
    const { output, source, read } = this.state;
    if (isBlank(output) || !source) return;
    this.#set({ note: null });
    try {
      const result = await this.#env.invoke<{ inserted?: unknown; copied?: unknown; note?: unknown }>('insert_text', {
        app: source,
        text: output,
        scope: read ? read.scope : 'auto',
        group: read?.kind === 'group',
      });
      const note = typeof result?.note === 'string' ? result.note : '';
      if (result?.inserted === true) {
        if (this.#spec(source)?.keepsPopupOpen) {
          this.#set({ note: { kind: 'info', key: 'note.inserted', values: { app: displayName(source, this.state.channels) } } });
        } else {
          this.hide();
        }
      } else if (result?.copied === true) {
        this.#set({ note: note !== '' ? { kind: 'info', text: note } : { kind: 'info', key: 'note.copiedPaste' } });
      } else {
        this.#set({ note: { kind: 'err', text: note } });
      }
    } catch (e) {
      this.#set({ note: { kind: 'err', text: errorText(e) } });
    }
  }

  // ---- page input ----

  onKeyDown(e: KeyboardEvent): void {
    const s = this.state;
    if (e.key === 'Escape') {
      this.hide();
      return;
    }
    const mod = e.metaKey || e.ctrlKey;
    if (mod && e.key === 'Enter') {
      e.preventDefault();
      if (this.canInsert && !s.busy) this.insertReply().catch(() => {});
      return;
    }
    if (mod && (e.key === 'r' || e.key === 'R')) {
      e.preventDefault();
      if (s.lastRun && !s.busy) void this.runAction(s.lastRun);
      return;
    }
    if (e.key === 'Tab' && s.lastRun === 'draft' && s.draftOptions) {
      const focus = (e.target instanceof Element ? e.target : null) ?? document.activeElement;
      if (isTextField(focus) || isTextField(document.activeElement)) return;
      e.preventDefault();
      this.commitDraftTab(nextTab(s.selectedTab, e.shiftKey ? -1 : 1));
    }
  }

  // A press that may begin a window drag: inside a drag region, not on a control.
  onPointerDown(e: MouseEvent): void {
    if (startsDrag(e.target, e.button)) this.#dragStart = this.#env.now();
  }

  onWindowBlur(): void {
    // Hiding takes the focus too; a second hide then could land after the next show.
    if (!this.#env.isVisible()) return;
    const start = this.#dragStart;
    if (start === null || this.#env.now() - start >= k_drag_grace_ms) this.hide();
  }
}
