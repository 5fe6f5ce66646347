import { describe, expect, it, vi } from 'vitest';
import { decideShowMode } from '../src/views/popup-rules';
import { k_channels, settle } from './fake-native';
import {
  actionCall,
  holdActions,
  k_messages,
  makeModel,
  model,
  native,
  readOf,
  runFrames,
  usePopupFixture,
} from './popup-fixture';

usePopupFixture();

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
    const steps = [
      'get_detected_source',
      'cancel_generation',
      'set_last_source',
      'read_conversation',
      'begin_generation',
      'ai_action',
    ];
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
    const live = model.state.live;
    expect(live?.kind === 'rows' && live.rows.text).toBe('Status: waiting');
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

  it('a heard show takes what the native side kept of it, before asking for the app in front', async () => {
    makeModel();
    await settle();
    native.calls = [];
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    const asked = native.commands().filter((c) => c === 'take_missed_show' || c === 'get_detected_source');
    expect(asked).toEqual(['take_missed_show', 'get_detected_source']);
  });

  it('a show made before the view listened is handled once it listens, and only once', async () => {
    native.on('get_detected_source', () => 'slack');
    native.on('read_conversation', () => readOf());
    native.on('take_missed_show', () => 'hotkey');
    holdActions();
    makeModel();
    await settle();
    expect(model.state.source).toBe('slack');
    expect(native.callsOf('read_conversation')).toHaveLength(1);

    // Heard meanwhile: the kept show is the same one.
    model.unmount();
    native.calls = [];
    const taken = native.hold('take_missed_show');
    makeModel();
    await settle();
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    taken[0].resolve('hotkey');
    await settle();
    expect(native.callsOf('get_detected_source')).toHaveLength(1);
  });

  it('a hotkey heard while the show missed at start is handled is handled right after it', async () => {
    native.on('read_conversation', () => readOf());
    native.on('take_missed_show', () => 'system');
    const detects = native.hold('get_detected_source');
    holdActions();
    makeModel();
    await settle();
    expect(detects).toHaveLength(1);
    native.event('popup-shown', { trigger: 'hotkey' });
    await settle();
    expect(detects).toHaveLength(1);
    detects[0].resolve('slack');
    await settle();
    expect(detects).toHaveLength(2);
    detects[1].resolve('slack');
    await settle();
    expect(native.callsOf('read_conversation')).toHaveLength(1);
    expect(model.state.source).toBe('slack');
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

  it.each(k_channels.map((c) => [c.id, c.streamsFull] as const))(
    'a short read of %s reads its own whole thread when its row streams one (%s)',
    async (id, streamsFull) => {
      native.on('read_conversation', () => readOf({ coverage: { found: true, read: 12, total: 40 } }));
      native.on('read_thread_full', () => readOf());
      holdActions();
      makeModel();
      await settle();
      model.pickSource(id);
      await model.read();
      expect(native.callsOf('read_thread_full').map((c) => c.args.target)).toEqual(streamsFull ? [id] : []);
    },
  );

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
