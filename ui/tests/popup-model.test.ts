import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../src/bridge';
import { PlatformQuery } from '../src/foundation/platform';
import { invoke } from '../src/bridge';
import { PopupModel, k_slow_ms } from '../src/views/popup-model';
import { decideShowMode, mapActionError } from '../src/views/popup-rules';
import { FakeNative, settle, type Call } from './fake-native';

const k_messages = [
  { author: 'Ann', time: '9:00', text: 'Can we ship Friday?', is_self: false, reactions: [] },
  { author: 'Binh', time: '9:05', text: '@lan what do you think?', is_self: false, reactions: [] },
];

function readOf(over: Record<string, unknown> = {}) {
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

let native: FakeNative;
let frames: (() => void)[];
let model: PopupModel;

function makeModel() {
  model = new PopupModel({
    platform: new PlatformQuery((cmd) => invoke(cmd)),
    requestFrame: (cb) => frames.push(cb),
    addFocusListener: () => () => {},
  });
  model.mount();
  return model;
}

// Runs the animation frames asked for so far.
function runFrames() {
  const due = frames.splice(0);
  for (const f of due) f();
}

// The ai_action calls answered later, each with its pieces sent by the test.
function holdActions() {
  return native.hold('ai_action');
}

const actionCall = (n = -1): Call => native.callsOf('ai_action').at(n) as Call;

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

describe('show modes', () => {
  it.each([
    ['hotkey', false, 'slack', 'fresh-autoread'],
    ['hotkey', true, 'whatsapp', 'fresh-autoread'],
    ['hotkey', true, 'sim', 'fresh-idle'],
    ['hotkey', true, null, 'fresh-idle'],
    ['tray', true, null, 'preserve'],
    ['tray', false, 'slack', 'fresh-idle'],
    ['system', true, 'slack', 'fresh-idle'],
    ['other', true, 'slack', 'fresh-idle'],
  ])('%s with a prior read %s and %j in front: %s', (trigger, hasPriorRead, liveSource, mode) => {
    expect(decideShowMode({ trigger, hasPriorRead, liveSource })).toBe(mode);
  });
});

describe('showing and reading', () => {
  it('a hotkey with Slack in front resets, picks Slack, checks permission, reads and evaluates', async () => {
    native.config.language = 'de';
    native.on('get_detected_source', () => 'slack');
    native.on('read_conversation', () => readOf());
    const actions = holdActions();
    makeModel();
    await settle();
    native.calls = [];
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();

    // The show handler's own steps, in order (the settings reload and permission check interleave).
    const steps = ['get_detected_source', 'cancel_generation', 'set_last_source', 'read_conversation', 'begin_generation', 'ai_action'];
    expect(native.commands().filter((c) => steps.includes(c))).toEqual(steps);
    expect(native.callsOf('ax_permission').length).toBeGreaterThan(0);
    expect(model.state.permission).toBe('granted');
    expect(native.callsOf('set_last_source')[0].args).toEqual({ source: 'slack' });
    expect(native.callsOf('read_conversation')[0].args).toEqual({ app: 'slack', scope: 'auto' });
    expect(model.state.source).toBe('slack');
    expect(model.state.read?.messageCount).toBe(2);
    expect(actions).toHaveLength(1);
    const { onChunk, ...args } = actionCall().args;
    expect(onChunk).toHaveProperty('__channel__');
    expect(args).toEqual({
      generation: model.newestGeneration,
      endpoint: 'http://localhost:9999',
      model: 'm1',
      action: 'evaluate',
      messages: k_messages,
      scope: 'thread',
      input: '',
      draft: '',
      analysis: '',
      language: 'German',
      currentUser: 'Lan',
    });
    expect(model.state.busy).toBe(true);
    expect(model.state.streamTarget).toBe('analysis');
  });

  it('a hotkey with no app in front takes lastSource and does not read; without one the source stays', async () => {
    native.config.lastSource = 'zalo';
    makeModel();
    await settle();
    expect(model.state.source).toBeNull();
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    expect(model.state.source).toBe('zalo');
    expect(native.callsOf('read_conversation')).toHaveLength(0);
    expect(native.callsOf('ax_permission')).toHaveLength(0); // Zalo needs no Accessibility check

    native.config.lastSource = null;
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    expect(model.state.source).toBe('zalo');
  });

  it('tray with a read held keeps everything, a run included; without a read it starts afresh', async () => {
    native.on('get_detected_source', () => 'slack');
    native.on('read_conversation', () => readOf());
    const actions = holdActions();
    makeModel();
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    native.send(actionCall(), 'onChunk', 'Status: waiting');
    runFrames();
    await settle();
    const cancels = native.callsOf('cancel_generation').length;

    native.event('popup-shown', { trigger: 'tray' });
    await settle();
    expect(native.callsOf('cancel_generation')).toHaveLength(cancels);
    expect(model.state.busy).toBe(true);
    expect(model.state.analysis).toBe('Status: waiting');
    expect(model.state.appear).toBe(2);
    actions[0].resolve('Status: waiting');
    await settle();
    expect(model.state.evaluated).toBe(true);

    native.event('popup-shown', {});
    await settle();
    expect(model.state.read).toBeNull();
    expect(model.state.analysis).toBe('');
  });

  it('a second "popup-shown" while the automatic read runs is dropped', async () => {
    native.on('get_detected_source', () => 'slack');
    const reads = native.hold('read_conversation');
    makeModel();
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    expect(native.callsOf('get_detected_source')).toHaveLength(1);
    expect(model.state.reading).toBe(true);
    expect(model.state.reanalyzing).toBe(true);
    reads[0].resolve(readOf({ messages: [] }));
    await settle();
    expect(model.state.reanalyzing).toBe(false);
    expect(native.callsOf('ai_action')).toHaveLength(0);
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    expect(native.callsOf('get_detected_source')).toHaveLength(2);
  });

  it('a fresh show while an evaluation streams leaves no trace of it', async () => {
    native.on('get_detected_source', () => 'slack');
    native.on('read_conversation', () => readOf({ note: 'Read 2 of 2' }));
    const actions = holdActions();
    makeModel();
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    const first = actionCall();
    native.send(first, 'onChunk', 'Status: old');
    runFrames();
    expect(model.state.coverage).toBe('Read 2 of 2');

    const reads = native.hold('read_conversation');
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    // The analysis fades before the reset.
    expect(model.state.analysisFaded).toBe(true);
    await vi.advanceTimersByTimeAsync(150);
    await settle();
    expect(model.state.busy).toBe(false);
    expect(model.state.streamTarget).toBeNull();
    expect(model.state.coverage).toBeNull();
    expect(model.state.reanalyzing).toBe(true);
    native.send(first, 'onChunk', ' and more');
    runFrames();
    actions[0].resolve('Status: old and more');
    await settle();
    expect(model.state.analysis).toBe('');
    expect(model.state.busy).toBe(false);
    expect(model.state.evaluated).toBe(false);

    reads[0].resolve(readOf());
    await settle();
    expect(native.callsOf('ai_action')).toHaveLength(2);
    expect(actionCall().args.generation).toBe(model.newestGeneration);
  });

  it('a Slack read that stops short reads the whole thread with its progress', async () => {
    native.on('read_conversation', () => readOf({ coverage: { found: true, read: 12, total: 40 }, note: 'partial' }));
    const full = native.hold('read_thread_full');
    holdActions();
    makeModel();
    await settle();
    model.pickSource('slack');
    void model.read();
    await settle();
    const call = native.callsOf('read_thread_full')[0];
    expect(call.args.generation).toBe(native.generation);
    expect(call.args.target).toBe('slack');
    native.send(call, 'onProgress', { phase: 'rewind', read: 20, total: 40 });
    expect(model.state.coverage).toBe('Reading 20/40…');
    native.send(call, 'onProgress', { phase: 'play', read: 25, total: null });
    expect(model.state.coverage).toBe('Reading 25…');
    const whole = readOf({ messages: [...k_messages, { author: 'Cara', text: 'done' }], note: '' });
    full[0].resolve(whole);
    await settle();
    expect(model.state.read?.messageCount).toBe(3);
    expect(model.state.coverage).toBeNull();
    expect(actionCall().args.messages).toHaveLength(3);
  });

  it('a read without a thread shows the note, and its evaluation then clears it', async () => {
    native.on('read_conversation', () => readOf({ coverage: { found: false, read: 0, total: null } }));
    holdActions();
    makeModel();
    await settle();
    model.pickSource('zalo');
    const reading = model.read();
    await settle();
    await reading;
    expect(native.callsOf('ai_action')).toHaveLength(1);
    expect(model.state.note).toBeNull();

    native.on('read_conversation', () => readOf({ coverage: { found: false, read: 0, total: null }, messages: [] }));
    await model.read();
    expect(model.state.note).toEqual({ kind: 'err', key: 'note.noThread' });
  });
});

describe('action runs', () => {
  async function evaluated(analysis = 'Status: fine') {
    native.on('read_conversation', () => readOf());
    native.on('ai_action', (_args, call) => {
      native.send(call, 'onChunk', analysis);
      return analysis;
    });
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    runFrames();
    expect(model.state.evaluated).toBe(true);
  }

  it('sets the streamed text at most once per animation frame', async () => {
    native.on('read_conversation', () => readOf());
    const actions = holdActions();
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    const seen: string[] = [];
    model.subscribe(() => {
      if (seen.at(-1) !== model.state.analysis) seen.push(model.state.analysis);
    });
    for (const piece of ['Status: ', 'wait', 'ing', ' on Ann']) native.send(actionCall(), 'onChunk', piece);
    expect(frames).toHaveLength(1);
    expect(model.state.analysis).toBe('');
    runFrames();
    expect(model.state.analysis).toBe('Status: waiting on Ann');
    native.send(actionCall(), 'onChunk', '.');
    runFrames();
    actions[0].resolve('ignored');
    await settle();
    expect(seen).toEqual(['Status: waiting on Ann', 'Status: waiting on Ann.']);
  });

  it('a draft is split into tabs, each option judged under the draft generation', async () => {
    await evaluated();
    const replies = new Map<string, string>([
      ['draft', 'OPTION:concise|Sure.\nOPTION:detailed|Yes, by Friday.\nOPTION:clarifying|Which file?'],
      ['verdict', 'PARTIAL — misses the date'],
    ]);
    const verdicts: Call[] = [];
    native.on('ai_action', (args, call) => {
      if (args.action === 'verdict') verdicts.push(call);
      native.send(call, 'onChunk', replies.get(args.action as string));
      return null;
    });
    const draft = model.runAction('draft');
    await settle();
    const generation = model.newestGeneration;
    await draft;
    await settle();
    expect(model.state.draftOptions).toEqual(['Sure.', 'Yes, by Friday.', 'Which file?']);
    expect(model.state.output).toBe('Sure.');
    expect(verdicts).toHaveLength(1);
    expect(verdicts[0].args).toMatchObject({ action: 'verdict', generation, draft: 'Sure.', input: '', analysis: 'Status: fine' });
    expect(model.state.verdict).toEqual({ kind: 'warn', text: 'PARTIAL — misses the date' });

    model.commitDraftTab(2);
    await settle();
    expect(model.state.output).toBe('Which file?');
    expect(verdicts[1].args).toMatchObject({ generation, draft: 'Which file?' });
  });

  it('a verdict of a superseded generation is dropped', async () => {
    await evaluated();
    const held: Call[] = [];
        model.openRewrite();
    model.setInstruction('formal');
    native.on('ai_action', (args, call) => {
      if (args.action === 'verdict') {
        held.push(call);
        return new Promise(() => {});
      }
      native.send(call, 'onChunk', 'Draft text');
      return null;
    });
    await model.runAction('draft');
    await settle();
    expect(model.state.output).toBe('Draft text');
    expect(model.state.draftOptions).toBeNull();
    expect(held).toHaveLength(0); // no three options: no verdict

    const stale: Call[] = [];
    native.on('ai_action', (args, call) => {
      if (args.action === 'verdict') {
        stale.push(call);
        return new Promise(() => {});
      }
      native.send(call, 'onChunk', 'Rewritten.');
      return null;
    });
    await model.runAction('rewrite');
    await settle();
    expect(stale).toHaveLength(1);
    expect(stale[0].args).toMatchObject({ draft: 'Rewritten.', input: '' });
    const rewrite = native.callsOf('ai_action').find((c) => c.args.action === 'rewrite') as Call;
    expect(rewrite.args).toMatchObject({ input: 'formal', draft: 'Draft text' });
    expect(model.state.verdictBusy).toBe(true);

    native.on('ai_action', (_args, call) => {
      native.send(call, 'onChunk', 'Topic: x');
      return null;
    });
    await model.runAction('summarize');
    await settle();
    native.send(stale[0], 'onChunk', 'OFF-TOPIC — no');
    await settle();
    expect(model.state.verdict).toBeNull();
    expect(model.state.output).toBe('Topic: x');
    expect(model.state.outputTitle).toBe('out.summary');
  });

  it('a failed run shows the mapped error with Retry, and a failed evaluation still enables drafting', async () => {
    native.on('read_conversation', () => readOf());
    native.on('ai_action', () => {
      throw 'request failed: Couldn\'t connect to server (connection refused)';
    });
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    expect(model.state.evaluated).toBe(true);
    expect(model.state.note).toEqual({
      kind: 'conn-err',
      text: 'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)',
    });
    expect(model.state.lastRun).toBeNull();
    await model.runAction('summarize');
    expect(model.state.lastRun).toBe('summarize');
    expect(model.state.busy).toBe(false);
  });

  it('Stop cancels natively and keeps the partial draft as the result', async () => {
    await evaluated();
    const actions = holdActions();
    const run = model.runAction('draft');
    await settle();
    expect(model.state.busy).toBe(true);
    native.send(actionCall(), 'onChunk', 'OPTION:a\nOPTION:b\nOPTION:c');
    const cancels = native.callsOf('cancel_generation').length;
    model.stopOrRegenerate();
    await settle();
    expect(native.callsOf('cancel_generation')).toHaveLength(cancels + 1);
    actions[0].resolve('OPTION:a\nOPTION:b\nOPTION:c');
    await run;
    await settle();
    expect(model.state.draftOptions).toEqual(['a', 'b', 'c']);
    expect(actionCall().args.action).toBe('verdict');
  });

  it('runs nothing without a read, and refuses a rewrite of nothing', async () => {
    makeModel();
    await settle();
    await model.runAction('draft');
    expect(model.state.note).toEqual({ kind: 'err', key: 'note.readFirst' });
    await evaluated();
    await model.runAction('rewrite');
    expect(model.state.note).toEqual({ kind: 'err', key: 'note.draftFirst' });
    expect(native.callsOf('ai_action').filter((c) => c.args.action === 'rewrite')).toHaveLength(0);
  });

  it('the slow flag rises after five seconds of one run', async () => {
    native.on('read_conversation', () => readOf());
    const actions = holdActions();
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    await vi.advanceTimersByTimeAsync(k_slow_ms - 1);
    expect(model.state.slow).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(model.state.slow).toBe(true);
    actions[0].resolve('');
    await settle();
    expect(model.state.slow).toBe(false);
  });

  it('drafting when the user is not addressed asks first', async () => {
    await evaluated('PARTICIPANT:not-addressed|Lan|never mentioned');
    native.on('ai_action', () => '');
    model.draft();
    expect(model.state.confirmation).toBe(true);
    model.confirmDraft(false);
    expect(native.callsOf('ai_action').filter((c) => c.args.action === 'draft')).toHaveLength(0);
    model.draft();
    model.confirmDraft(true);
    await settle();
    expect(native.callsOf('ai_action').filter((c) => c.args.action === 'draft')).toHaveLength(1);
  });
});

describe('error mapping', () => {
  it.each([
    ['request failed: Connection refused', 'request failed: Connection refused'],
    ['request failed: connection refused', 'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)'],
    ['stream error: os error 111', 'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)'],
    ['HTTP 401: nope', 'Authentication error (HTTP 401). Check your AI backend config.'],
    ['HTTP 404: model not found', 'Not found (HTTP 404). Check the selected model or endpoint in Settings.'],
    ['HTTP 503: loading', 'AI backend returned a server error. Try again.'],
    ['HTTP 5: odd', 'HTTP 5: odd'],
    ['request failed: Operation timed out', 'Request timed out. The model may still be loading.'],
    ['endpoint must be localhost (127.0.0.1 / localhost)', 'endpoint must be localhost (127.0.0.1 / localhost)'],
  ])('%j', (error, shown) => {
    expect(mapActionError(error)).toBe(shown);
  });
});

describe('insertion', () => {
  it.each([
    ['slack', { inserted: true, copied: false, note: '' }, null, true],
    ['sim', { inserted: true, copied: false, note: '' }, { kind: 'info', key: 'note.inserted', values: { app: 'Simulator' } }, false],
    ['slack', { inserted: false, copied: true, note: '' }, { kind: 'info', key: 'note.copiedPaste' }, false],
    ['slack', { inserted: false, copied: true, note: 'Copied to clipboard' }, { kind: 'info', text: 'Copied to clipboard' }, false],
    ['slack', { inserted: false, copied: false, note: 'No message box' }, { kind: 'err', text: 'No message box' }, false],
  ])('into %s: %j', async (source, result, note, hidden) => {
    native.on('read_conversation', () => readOf({ kind: 'group' }));
    native.on('ai_action', (args, call) => {
      native.send(call, 'onChunk', args.action === 'draft' ? 'Friday works.' : 'Status: ok');
      return null;
    });
    native.on('insert_text', () => result);
    makeModel();
    await settle();
    model.pickSource(source);
    await model.read();
    await settle();
    await model.runAction('draft');
    await settle();
    await model.insertReply();
    expect(native.callsOf('insert_text')[0].args).toEqual({ app: source, text: 'Friday works.', scope: 'thread', group: true });
    expect(model.state.note).toEqual(note);
    expect(native.callsOf('fw:window.hide')).toHaveLength(hidden ? 1 : 0);
  });
});

describe('page input', () => {
  function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) {
    const e = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true, ...init });
    Object.defineProperty(e, 'target', { value: target });
    model.onKeyDown(e);
    return e;
  }

  it('Escape hides; Control+R without an output run only stops the reload', async () => {
    makeModel();
    await settle();
    press('Escape');
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);
    const e = press('r', { ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    await settle();
    expect(native.callsOf('begin_generation')).toHaveLength(0);
  });

  it('Tab moves between draft options, except while typing in a field', async () => {
    native.on('read_conversation', () => readOf());
    native.on('ai_action', (args, call) => {
      native.send(call, 'onChunk', args.action === 'draft' ? 'OPTION:a\nOPTION:b\nOPTION:c' : 'Status: x');
      return null;
    });
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    await model.runAction('draft');
    await settle();
    const field = document.createElement('input');
    expect(press('Tab', {}, field).defaultPrevented).toBe(false);
    expect(model.state.selectedTab).toBe(0);
    expect(press('Tab', { shiftKey: true }).defaultPrevented).toBe(true);
    expect(model.state.selectedTab).toBe(2);
    press('Tab');
    expect(model.state.output).toBe('a');
  });

  it('a blur right after a press on the top bar keeps the window; later or without one it hides', async () => {
    document.body.innerHTML = '<header data-drag-region><span class="brand">Morvik</span><button>✕</button></header>';
    makeModel();
    await settle();
    const down = (el: Element) => {
      const e = new MouseEvent('mousedown', { button: 0 });
      Object.defineProperty(e, 'target', { value: el });
      model.onPointerDown(e);
    };
    native.windowState(true, true);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);

    down(document.querySelector('.brand') as Element);
    vi.advanceTimersByTime(300);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);
    vi.advanceTimersByTime(100);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(2);

    down(document.querySelector('.brand') as Element);
    vi.advanceTimersByTime(500);
    down(document.querySelector('button') as Element);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(3);
    // The blur that hiding itself brings hides nothing more.
    native.windowState(false, false);
    model.onWindowBlur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(3);
    document.body.innerHTML = '';
  });
});
