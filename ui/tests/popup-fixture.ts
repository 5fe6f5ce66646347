// The popup model on a fake native side: a read to answer with, animation frames the test runs
// itself, and the hooks that give each test a fresh native side and fake timers.
import { afterEach, beforeEach, vi } from 'vitest';
import { installBridge, invoke } from '../src/bridge';
import { PlatformQuery } from '../src/foundation/platform';
import { PopupModel } from '../src/views/popup-model';
import { FakeNative, type Call } from './fake-native';

export const k_messages = [
  { author: 'Ann', time: '9:00', text: 'Can we ship Friday?', is_self: false, reactions: [] },
  { author: 'Binh', time: '9:05', text: '@lan what do you think?', is_self: false, reactions: [] },
];

export function readOf(over: Record<string, unknown> = {}) {
  return {
    trusted: true,
    pid: 1,
    conversation: 'design-review',
    kind: null,
    scope: 'thread',
    messages: k_messages,
    note: '',
    coverage: { found: true, read: 2, total: 2 },
    currentUser: 'Lan',
    ...over,
  };
}

export let native: FakeNative;
export let frames: (() => void)[];
export let model: PopupModel;

export function makeModel() {
  model = new PopupModel({
    platform: new PlatformQuery((cmd) => invoke(cmd)),
    requestFrame: (cb) => frames.push(cb),
    addFocusListener: () => () => {},
  });
  model.mount();
  return model;
}

// Runs the animation frames asked for so far.
export function runFrames() {
  const due = frames.splice(0);
  for (const f of due) f();
}

// The ai_action calls answered later, each with its pieces sent by the test.
export function holdActions() {
  return native.hold('ai_action');
}

export const actionCall = (n = -1): Call => native.callsOf('ai_action').at(n) as Call;

export function usePopupFixture() {
  beforeEach(() => {
    vi.useFakeTimers();
    native = new FakeNative();
    frames = [];
  });

  afterEach(() => {
    model?.unmount();
    installBridge(null);
    vi.useRealTimers();
  });
}
