// The popup's model as the view sees it: its lifecycle and page input here; showing and
// reading in popup-show, the model runs in popup-actions (their streamed text reaches the
// screen through popup-stream), insertion in popup-insert, and the state they share in
// popup-state.
import type { UnlistenFn } from '../bridge';
import type { Verdict } from '../render/parsers';
import { PopupRuns } from './popup-actions';
import { insertReply } from './popup-insert';
import { keepTabInDialog } from '../components/confirm-dialog';
import { draftTabIndex, focusDraftTab, focusLost } from './popup-focus';
import { errorText, nextTab } from './popup-rules';
import { PopupShow, type ShowOrigin } from './popup-show';
import { defaultEnv, k_drag_grace_ms, PopupStore, type PopupEnv, type PopupState, type RunAction } from './popup-state';
import { leftOptions, type ChipAction } from './popup-action-table';

export type { Note, PopupEnv } from './popup-state';

export class PopupModel {
  #store: PopupStore;
  #runs: PopupRuns;
  #show: PopupShow;
  #unlisten: (Promise<UnlistenFn | null> | (() => void))[] = [];
  // Outside the drawn state: they never change what is on screen by themselves.
  #dragStart: number | null = null;
  #blurHide: unknown = null; // the timer of a hide for a lost focus

  constructor(env: Partial<PopupEnv> = {}) {
    this.#store = new PopupStore({ ...defaultEnv(), ...env });
    this.#runs = new PopupRuns(this.#store);
    this.#show = new PopupShow(this.#store, this.#runs);
    this.#store.sourceChanged = () => this.#show.watchPermission();
  }

  get state(): PopupState {
    return this.#store.state;
  }

  subscribe(watcher: () => void): () => void {
    return this.#store.subscribe(watcher);
  }

  get newestGeneration(): number {
    return this.#store.newest;
  }

  // ---- lifecycle ----

  mount(): void {
    const store = this.#store;
    if (store.mounted) return;
    store.mounted = true;
    const env = store.env;
    env
      .invoke<unknown>('list_channels')
      .then(
        (list) => {
          if (store.mounted && Array.isArray(list)) store.set({ channels: list as PopupState['channels'] });
        },
        () => {},
      )
      .finally(() => {
        if (!store.mounted) return;
        store.set({ channelsLoaded: true });
        this.#show.watchPermission();
      });
    env.platform.isWindows().finally(() => {
      if (store.mounted) store.set({ platformKnown: true });
    });
    this.reloadSettings();
    const keep = (p: Promise<UnlistenFn>) => this.#unlisten.push(p.catch(() => null));
    let heard = false;
    const shows = env.listen<{ trigger?: unknown } | null>('popup-shown', (ev) => {
      heard = true;
      void this.onShown(ev.payload);
    });
    const reloads = env.listen('popup-shown', () => this.reloadSettings());
    keep(shows);
    keep(reloads);
    // A show made before this view listened (a press as the program starts) is kept by the
    // native side until a show handler asks for the app it detected: taken once, here.
    Promise.all([shows, reloads])
      .then(() => env.invoke<unknown>('take_missed_show'))
      .then(
        (trigger) => {
          if (!store.mounted) return;
          const missed = !heard && typeof trigger === 'string';
          // Preparing until the show handler takes over: the picker never flashes meanwhile.
          store.set({ missedShowChecked: true, ...(missed ? { preparing: true } : {}) });
          if (!missed) return;
          this.reloadSettings();
          void this.onShown({ trigger }, 'missed');
        },
        () => {
          if (store.mounted) store.set({ missedShowChecked: true });
        },
      );
    keep(env.listen('config-changed', () => this.reloadSettings()));
    this.#unlisten.push(env.onBlur(() => this.onWindowBlur()));
    this.#unlisten.push(
      env.onWindowState((s) => {
        if (s.focused) this.#dropBlurHide();
      }),
    );
  }

  unmount(): void {
    if (!this.#store.mounted) return;
    this.#store.mounted = false;
    for (const u of this.#unlisten.splice(0)) {
      if (typeof u === 'function') u();
      else void u.then((off) => off?.().catch(() => {}));
    }
    this.#show.stopPermissionWatch();
    this.#runs.stopSlowTimer();
    this.#dropBlurHide();
  }

  reloadSettings(): void {
    const store = this.#store;
    store.env.loadConfig().then(
      (c) => {
        if (!store.mounted) return;
        store.set({ settings: { endpoint: c.endpoint, model: c.model, language: c.language } });
        store.env.applyTheme(c.theme);
      },
      () => {},
    );
  }

  // ---- showing and reading ----

  onShown(payload: { trigger?: unknown } | null | undefined, origin: ShowOrigin = 'heard'): Promise<void> {
    return this.#show.onShown(payload, origin);
  }

  reset(): void {
    this.#show.reset();
  }

  read(id?: string): Promise<void> {
    return this.#show.read(id);
  }

  // ---- action runs ----

  get userNotAddressed(): boolean {
    return this.#runs.userNotAddressed;
  }

  get currentReply(): string {
    return this.#runs.currentReply;
  }

  get canInsert(): boolean {
    return this.#runs.canInsert;
  }

  // The verdict row of the reply on screen.
  get verdictRow(): { verdict: Verdict | null; checking: boolean } {
    return this.#runs.verdictRow;
  }

  runAction(action: RunAction): Promise<void> {
    return this.#runs.runAction(action);
  }

  commitDraftTab(index: number): void {
    this.#runs.commitDraftTab(index);
  }

  draft(): void {
    this.#runs.draft();
  }

  confirmDraft(go: boolean): void {
    this.#runs.confirmDraft(go);
  }

  chip(action: ChipAction): void {
    this.#runs.chip(action);
  }

  setInstruction(text: string): void {
    this.#runs.setInstruction(text);
  }

  stopOrRegenerate(): void {
    this.#runs.stopOrRegenerate();
  }

  retry(): void {
    this.#runs.retry();
  }

  // ---- the rest of the controls ----

  pickSource(id: string): void {
    this.#store.set({ source: id });
    this.#store.env
      .invoke('set_last_source', { source: id })
      .catch((e) => this.#store.set({ note: { kind: 'err', text: errorText(e) } }));
  }

  openSettings(): void {
    this.#store.env.invoke('open_settings').catch(() => {});
  }

  openAccessibilitySettings(): void {
    this.#store.env.invoke('open_accessibility_settings').catch(() => {});
  }

  hide(): void {
    this.#store.env.hideWindow().catch(() => {});
  }

  insertReply(): Promise<void> {
    return insertReply(this.#store, () => this.hide());
  }

  // ---- page input ----

  onKeyDown(e: KeyboardEvent): void {
    const s = this.state;
    const mod = e.metaKey || e.ctrlKey;
    // The confirmation is modal: Escape cancels it, Tab stays in it, and no key acts behind it.
    if (s.confirmation) {
      if (e.key === 'Escape') this.confirmDraft(false);
      else if (e.key === 'Tab' && !mod && !e.altKey && keepTabInDialog(document, e.shiftKey)) e.preventDefault();
      else if (mod && (e.key === 'Enter' || e.key === 'r' || e.key === 'R')) e.preventDefault();
      return;
    }
    if (e.key === 'Escape') {
      this.hide();
      return;
    }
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
    // Tab switches the drafts while the focus is on them (a draft tab, or the page itself); from
    // the last draft it moves on, and from any other control it moves as in any page.
    if (e.key === 'Tab' && !mod && !e.altKey && leftOptions(s.lastRun) && s.draftOptions) {
      const doc = document;
      const onTab = draftTabIndex(doc.activeElement);
      if (onTab === null && !focusLost(doc)) return;
      const step = e.shiftKey ? -1 : 1;
      const count = s.draftOptions.length;
      if (onTab !== null && (onTab + step < 0 || onTab + step > count - 1)) return;
      e.preventDefault();
      const next = nextTab(onTab ?? s.selectedTab, step, count);
      this.commitDraftTab(next);
      focusDraftTab(doc, next);
    }
  }

  // The page asked for a window move (a drag on the top bar): the window manager's move that
  // follows may take the focus for a moment.
  onDragStarted(): void {
    this.#dragStart = this.#store.env.now();
  }

  // The hide waits a turn, so a focus on its way (to another window and straight back) keeps
  // the window; one that reaches the host after the focus came back is dropped there.
  onWindowBlur(): void {
    const env = this.#store.env;
    // Hiding takes the focus too; a second hide then could land after the next show.
    if (!env.isVisible() || this.#blurHide !== null) return;
    const start = this.#dragStart;
    if (start !== null && env.now() - start < k_drag_grace_ms) return;
    this.#blurHide = env.setTimer(() => {
      this.#blurHide = null;
      if (this.#store.mounted && env.isVisible()) env.hideWindow({ unlessFocused: true }).catch(() => {});
    }, 0);
  }

  #dropBlurHide(): void {
    if (this.#blurHide === null) return;
    this.#store.env.clearTimer(this.#blurHide);
    this.#blurHide = null;
  }
}
