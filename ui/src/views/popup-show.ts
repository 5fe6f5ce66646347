// What happens when the popup is shown, and how it reads the conversation in front: the show
// modes, the reset, the read (with the whole-thread read where a channel streams it), the
// Accessibility check, and the evaluation that follows a new read.
import { Channel } from '../bridge';
import type { PopupRuns } from './popup-actions';
import {
  decideShowMode,
  errorText,
  needsWholeThread,
  threadProgressText,
  type ConversationRead,
  type HeldRead,
} from './popup-rules';
import { cleared, k_fade_ms, type PopupState, type PopupStore } from './popup-state';

export type ShowOrigin = 'heard' | 'missed';

function asRead(value: unknown): HeldRead {
  if (typeof value !== 'object' || value === null) throw 'invalid conversation payload from backend';
  const read = value as ConversationRead;
  const messages = Array.isArray(read.messages) ? read.messages : [];
  return { ...read, messages, messageCount: messages.length };
}

export class PopupShow {
  #store: PopupStore;
  #runs: PopupRuns;
  // The show being handled: one heard, or one the view missed before it listened.
  #showing: ShowOrigin | null = null;
  // A show heard while a missed one is handled: the user pressed the hotkey as the window came.
  #heardMeanwhile: { trigger?: unknown } | null = null;
  #lastEvaluated: HeldRead | null = null;
  #permissionWatch: (() => void) | null = null;

  constructor(store: PopupStore, runs: PopupRuns) {
    this.#store = store;
    this.#runs = runs;
  }

  // ---- permission ----

  #askPermission(): void {
    this.#store.env.invoke<unknown>('ax_permission').then(
      (v) => {
        if (typeof v === 'boolean') this.#store.set({ permission: v ? 'granted' : 'missing' });
      },
      (e) => console.error('ax_permission:', String(e)),
    );
  }

  // Asked when the source or the channel list changes, and again whenever the page gets focus.
  watchPermission(): void {
    const store = this.#store;
    this.stopPermissionWatch();
    if (!store.mounted || !store.spec(store.state.source)?.needsAxPermission) return;
    this.#askPermission();
    const ask = () => this.#askPermission();
    const offFocus = store.env.addFocusListener(ask);
    let focused = true;
    const offWindow = store.env.onWindowState((s) => {
      if (s.focused && !focused) ask();
      focused = s.focused;
    });
    this.#permissionWatch = () => {
      offFocus();
      offWindow();
    };
  }

  stopPermissionWatch(): void {
    this.#permissionWatch?.();
    this.#permissionWatch = null;
  }

  // ---- showing ----

  async onShown(payload: { trigger?: unknown } | null | undefined, origin: ShowOrigin = 'heard'): Promise<void> {
    if (this.#showing !== null) {
      if (this.#showing === 'missed' && origin === 'heard') this.#heardMeanwhile = payload ?? {};
      return;
    }
    this.#showing = origin;
    const store = this.#store;
    const env = store.env;
    try {
      const trigger = typeof payload?.trigger === 'string' ? payload.trigger : 'system';
      let detected: string | null = null;
      // This show is heard: what the native side keeps for a view that did not listen yet goes.
      env.invoke<unknown>('take_missed_show').catch(() => undefined);
      try {
        const v = await env.invoke<unknown>('get_detected_source');
        detected = typeof v === 'string' && v !== '' ? v : null;
      } catch {
        detected = null;
      }
      const mode = decideShowMode({ trigger, hasPriorRead: store.state.read !== null, liveSource: detected });
      if (mode === 'preserve') {
        store.set({ preparing: false, appear: store.state.appear + 1 });
        return;
      }
      const autoread = mode === 'fresh-autoread';
      store.set({ appear: store.state.appear + 1, ...(autoread ? { reanalyzing: true } : {}) });
      let faded = false;
      if (autoread && store.state.read !== null) {
        faded = true;
        store.set({ analysisFaded: true });
        await new Promise<void>((resolve) => env.setTimer(resolve, k_fade_ms));
      }

      this.reset();
      store.set({ preparing: true });
      let chosen: string | null = null;
      try {
        const record = await env.loadConfig().catch(() => null);
        chosen = detected ?? record?.lastSource ?? null;
        if (chosen !== null) {
          store.set({ source: chosen });
          await env.invoke('set_last_source', { source: chosen }).catch(() => {});
        }
        if (store.spec(chosen ?? store.state.source)?.needsAxPermission) {
          const v = await env.invoke<unknown>('ax_permission').catch(() => undefined);
          if (typeof v === 'boolean') store.set({ permission: v ? 'granted' : 'missing' });
        }
      } finally {
        store.set({ preparing: false });
      }
      if (autoread) {
        if (faded) store.set({ analysisFaded: false });
        await this.read(chosen ?? undefined);
      }
    } finally {
      this.#showing = null;
      const next = this.#heardMeanwhile;
      this.#heardMeanwhile = null;
      if (next !== null) void this.onShown(next);
    }
  }

  // Drops every run in flight and everything read; the source and permission stay.
  reset(): void {
    const store = this.#store;
    this.#lastEvaluated = null;
    store.newest += 1;
    store.resets += 1;
    this.#runs.drop();
    store.set({ read: null, ...cleared(), note: null, coverage: null, slow: false, busy: false, streamTarget: null });
    store.env.invoke('cancel_generation').catch(() => {});
  }

  // ---- reading ----

  async read(id: string | undefined = this.#store.state.source ?? undefined): Promise<void> {
    if (!id) return;
    const store = this.#store;
    store.set({ reading: true, note: null, coverage: null });
    try {
      const spec = store.spec(id);
      const scope = spec?.defaultScope ?? 'auto';
      let held = asRead(await store.env.invoke('read_conversation', { app: id, scope }));
      if (spec?.streamsFull && needsWholeThread(held)) held = await this.#wholeThread(id, held);
      const patch: Partial<PopupState> = { ...cleared(), read: held, coverage: held.note ? held.note : null };
      if (held.coverage?.found === false) {
        patch.reanalyzing = false;
        patch.note = { kind: 'err', key: 'note.noThread' };
      }
      if (held.messages.length === 0) patch.reanalyzing = false;
      store.set(patch);
    } catch (e) {
      store.set({ reanalyzing: false, note: { kind: 'err', text: errorText(e) } });
    } finally {
      store.set({ reading: false });
    }
    this.#autoEvaluate();
  }

  async #wholeThread(id: string, first: HeldRead): Promise<HeldRead> {
    const store = this.#store;
    const resets = store.resets;
    let generation: number;
    try {
      generation = await store.env.invoke<number>('begin_generation');
    } catch (e) {
      if (resets === store.resets) store.set({ note: { kind: 'err', text: errorText(e) } });
      return first;
    }
    if (resets === store.resets) store.newest = generation;
    const onProgress = new Channel<{ read?: unknown; total?: unknown }>((p) => {
      if (generation !== store.newest || typeof p?.read !== 'number') return;
      store.set({ coverage: threadProgressText(p.read, p.total) });
    });
    try {
      const whole = await store.env.invoke('read_thread_full', {
        generation,
        target: id,
        onProgress,
      });
      return asRead(whole);
    } catch (e) {
      if (generation === store.newest) store.set({ note: { kind: 'err', text: errorText(e) } });
      return first;
    }
  }

  #autoEvaluate(): void {
    const read = this.#store.state.read;
    if (!read || read.messages.length === 0 || read === this.#lastEvaluated) return;
    this.#lastEvaluated = read;
    void this.#runs.runAction('evaluate');
  }
}
