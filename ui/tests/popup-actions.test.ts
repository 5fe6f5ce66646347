import { describe, expect, it, vi } from 'vitest';
import { k_slow_ms, k_stop_deaf_ms } from '../src/views/popup-state';
import { CommandError } from '../src/bridge';
import { mapActionError } from '../src/views/popup-rules';
import { settle, type Call } from './fake-native';
import {
  actionCall,
  frames,
  holdActions,
  makeModel,
  model,
  native,
  readOf,
  runFrames,
  usePopupFixture,
} from './popup-fixture';

usePopupFixture();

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

  it('sets the first streamed piece at once and the pieces that follow it at the next frame', async () => {
    native.on('read_conversation', () => readOf());
    const actions = holdActions();
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    // The text on screen at each redraw: the pieces so far while the run streams.
    const seen: string[] = [];
    model.subscribe(() => {
      const live = model.state.live;
      const text = live?.kind === 'rows' ? live.rows.text : model.state.analysis;
      if (seen.at(-1) !== text) seen.push(text);
    });
    for (const piece of ['Status: ', 'wait', 'ing', ' on Ann']) native.send(actionCall(), 'onChunk', piece);
    expect(frames).toHaveLength(1);
    expect(seen).toEqual(['Status: ']);
    runFrames();
    expect(seen.at(-1)).toBe('Status: waiting on Ann');
    native.send(actionCall(), 'onChunk', '.');
    expect(seen.at(-1)).toBe('Status: waiting on Ann.');
    runFrames();
    actions[0].resolve('ignored');
    await settle();
    expect(seen).toEqual(['Status: ', 'Status: waiting on Ann', 'Status: waiting on Ann.']);
    expect(model.state.analysis).toBe('Status: waiting on Ann.');
    expect(model.state.live).toBeNull();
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
    expect(verdicts[0].args).toMatchObject({
      action: 'verdict',
      generation,
      draft: 'Sure.',
      input: '',
      analysis: 'Status: fine',
    });
    expect(model.verdictRow.verdict).toEqual({ kind: 'warn', text: 'PARTIAL — misses the date' });

    model.commitDraftTab(2);
    await settle();
    expect(model.state.output).toBe('Which file?');
    expect(verdicts[1].args).toMatchObject({ generation, draft: 'Which file?' });
  });

  it('a verdict of a superseded generation is dropped', async () => {
    await evaluated();
    const held: Call[] = [];
    model.chip('rewrite');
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
    expect(model.verdictRow.checking).toBe(true);

    native.on('ai_action', (_args, call) => {
      native.send(call, 'onChunk', 'Topic: x');
      return null;
    });
    await model.runAction('summarize');
    await settle();
    native.send(stale[0], 'onChunk', 'OFF-TOPIC — no');
    await settle();
    expect(model.verdictRow.verdict).toBeNull();
    expect(model.state.output).toBe('Topic: x');
    expect(model.state.outputTitle).toBe('out.summary');
  });

  it('a failed run shows the mapped error with Retry, and a failed evaluation still enables drafting', async () => {
    native.on('read_conversation', () => readOf());
    native.on('ai_action', () => {
      throw new CommandError("request failed: Couldn't connect to server (connection refused)", 'not_running');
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

  it('Stop is deaf in its first moments, then cancels natively and keeps the finished options', async () => {
    await evaluated();
    const actions = holdActions();
    const run = model.runAction('draft');
    await settle();
    expect(model.state.busy).toBe(true);
    native.send(actionCall(), 'onChunk', 'OPTION:a\nOPTION:b\nOPTION:c is half');
    const cancels = native.callsOf('cancel_generation').length;
    // A second press of the control that started the run lands on Stop: it stops nothing.
    await vi.advanceTimersByTimeAsync(k_stop_deaf_ms - 1);
    model.stopOrRegenerate();
    expect(native.callsOf('cancel_generation')).toHaveLength(cancels);
    await vi.advanceTimersByTimeAsync(1);
    model.stopOrRegenerate();
    await settle();
    expect(native.callsOf('cancel_generation')).toHaveLength(cancels + 1);
    actions[0].resolve('ignored');
    await run;
    await settle();
    // The option being written when the run stopped is not one.
    expect(model.state.draftOptions).toEqual(['a', 'b']);
    expect([model.state.output, model.state.stopped, model.canInsert]).toEqual(['a', true, true]);
    expect(actionCall().args).toMatchObject({ action: 'verdict', draft: 'a' });
  });

  it('a run that ends by itself is not stopped, also after a stopped one', async () => {
    await evaluated();
    const actions = holdActions();
    const first = model.runAction('summarize');
    await settle();
    await vi.advanceTimersByTimeAsync(k_stop_deaf_ms);
    model.stopOrRegenerate();
    actions[0].resolve(null);
    await first;
    expect(model.state.stopped).toBe(true);
    const second = model.runAction('summarize');
    await settle();
    expect(model.state.stopped).toBe(false);
    actions[1].resolve(null);
    await second;
    expect(model.state.stopped).toBe(false);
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
  const notRunning = 'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)';
  it.each([
    [new CommandError('request failed: Connection refused (os error 111)', 'not_running'), notRunning],
    [new CommandError('stream error: anything at all', 'not_running'), notRunning],
    // Chosen by the kind alone: a text that reads like another kind changes nothing.
    ['request failed: connection refused', 'request failed: connection refused'],
    [new CommandError('HTTP 401 timed out, connection refused', 'failed'), 'HTTP 401 timed out, connection refused'],
    [
      new CommandError('HTTP 401: nope', 'http_status', 401),
      'Authentication error (HTTP 401). Check your AI backend config.',
    ],
    [
      new CommandError('HTTP 404: model not found', 'http_status', 404),
      'Not found (HTTP 404). Check the selected model or endpoint in Settings.',
    ],
    [new CommandError('HTTP 503: loading', 'http_status', 503), 'AI backend returned a server error. Try again.'],
    [new CommandError('HTTP 5: odd', 'http_status', 5), 'HTTP 5: odd'],
    [
      new CommandError('request failed: Operation timed out', 'timeout'),
      'Request timed out. The model may still be loading.',
    ],
    [
      new CommandError('endpoint must be localhost (127.0.0.1 / localhost)', 'refused_endpoint'),
      'endpoint must be localhost (127.0.0.1 / localhost)',
    ],
  ])('%s', (error, shown) => {
    expect(mapActionError(error)).toBe(shown);
  });
});
