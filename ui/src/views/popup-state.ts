// What the popup shows, what it runs on, and the one store its procedures share.
// Async steps read the live state from here, so a late answer never acts on a stale copy.
import { hideWindow, invoke, listen, onBlur, onWindowState, windowState } from '../bridge';
import { platform as defaultPlatform } from '../foundation/platform';
import { defaultConfig, loadConfig, type Config } from '../foundation/settings';
import { k_double_press_ms } from '../foundation/focus';
import { applyTheme } from '../foundation/theme';
import type { TextKey } from '../texts';
import type { ChannelSpec, HeldRead, Verdicts } from './popup-rules';
import type { LiveAnswer } from './popup-stream';

import type { ChipAction, OutputAction, OutputTitle } from './popup-action-table';
export type { OutputAction, RunAction } from './popup-action-table';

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
  // A show made before the view listened has been looked for (the picker waits for it).
  missedShowChecked: boolean;
  permission: 'not-asked' | 'granted' | 'missing';
  settings: { endpoint: string; model: string; language: string };
  read: HeldRead | null;
  reading: boolean;
  preparing: boolean;
  reanalyzing: boolean;
  analysis: string;
  output: string;
  // The answer of the run that streams, read as it comes; its text goes to `analysis` or
  // `output` when the run ends.
  live: LiveAnswer | null;
  outputTitle: OutputTitle;
  // One to three: a draft that ended early may have fewer.
  draftOptions: readonly string[] | null;
  selectedTab: number;
  // The verdicts of this generation's replies, each kept with the text it judged.
  verdicts: Verdicts;
  lastRun: OutputAction | null;
  // The last output run ended in an error: what it left on screen is not a reply.
  failed: boolean;
  // The last run ended at the user's Stop, not by itself.
  stopped: boolean;
  // Why the reply on screen is not offered for insertion (the model's limit cut it, or the
  // answer held no reply), or null.
  insertBlock: 'insert.cut' | 'insert.noReply' | null;
  activeChip: ChipAction | null;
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
  hideWindow: (options?: { unlessFocused?: boolean }) => Promise<void>;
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
// Stop takes the place of the control that started a run: a second press of that control, meant
// as the first one again, must not stop the run it started.
export const k_stop_deaf_ms = k_double_press_ms;

export function defaultEnv(): PopupEnv {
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
  const defaults = defaultConfig();
  return {
    source: null,
    channels: [],
    channelsLoaded: false,
    platformKnown: false,
    missedShowChecked: false,
    permission: 'not-asked',
    settings: { endpoint: defaults.endpoint, model: defaults.model, language: defaults.language },
    read: null,
    reading: false,
    preparing: false,
    reanalyzing: false,
    analysis: '',
    output: '',
    live: null,
    outputTitle: 'out.reply',
    draftOptions: null,
    selectedTab: 0,
    verdicts: new Map(),
    lastRun: null,
    failed: false,
    stopped: false,
    insertBlock: null,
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

// What a new read or a reset leaves of the results.
export function cleared(): Partial<PopupState> {
  return {
    analysis: '',
    output: '',
    live: null,
    verdicts: new Map(),
    draftOptions: null,
    selectedTab: 0,
    evaluated: false,
    activeChip: null,
    instruction: '',
    lastRun: null,
    failed: false,
    stopped: false,
    insertBlock: null,
    confirmation: false,
  };
}

// The state with its watchers, and the generation numbers every procedure checks its answers by.
export class PopupStore {
  state: PopupState = initialState();
  readonly env: PopupEnv;
  mounted = false;
  // The generation whose answers may still change the state; older ones are dropped.
  newest = 0;
  // Counts resets, so a step that awaited across one knows it was superseded.
  resets = 0;
  // Called when the source changes (the permission watch follows the source).
  sourceChanged: () => void = () => {};
  #watchers = new Set<() => void>();

  constructor(env: PopupEnv) {
    this.env = env;
  }

  subscribe(watcher: () => void): () => void {
    this.#watchers.add(watcher);
    return () => this.#watchers.delete(watcher);
  }

  set(patch: Partial<PopupState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    if (patch.source !== undefined && patch.source !== before.source) this.sourceChanged();
    for (const w of [...this.#watchers]) w();
  }

  spec(id: string | null): ChannelSpec | undefined {
    return id === null ? undefined : this.state.channels.find((c) => c.id === id);
  }
}
