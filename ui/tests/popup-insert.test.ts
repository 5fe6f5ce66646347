import { describe, expect, it, vi } from 'vitest';
import { settle } from './fake-native';
import { makeModel, model, native, readOf, usePopupFixture } from './popup-fixture';

usePopupFixture();

// A read of a group in `source`, a draft of "Friday works.", then Insert, answered `result`.
async function insertDraft(source: string, result: unknown) {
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
}

describe('insertion', () => {
  it.each([
    ['slack', { inserted: true, copied: false, note: '' }, null, true],
    [
      'sim',
      { inserted: true, copied: false, note: '' },
      { kind: 'info', key: 'note.inserted', values: { app: 'Simulator' } },
      false,
    ],
    // Pasted with Ctrl+V here (Command+V only on a Mac).
    ['slack', { inserted: false, copied: true, note: '' }, { kind: 'info', key: 'note.copiedPasteWin' }, false],
    [
      'slack',
      { inserted: false, copied: true, note: 'Copied to clipboard' },
      { kind: 'info', text: 'Copied to clipboard' },
      false,
    ],
    [
      'slack',
      { inserted: false, copied: false, note: 'No message box' },
      { kind: 'err', text: 'No message box' },
      false,
    ],
  ])('into %s: %j', async (source, result, note, hidden) => {
    await insertDraft(source, result);
    expect(native.callsOf('insert_text')[0].args).toEqual({
      app: source,
      text: 'Friday works.',
      scope: 'thread',
      group: true,
    });
    expect(model.state.note).toEqual(note);
    expect(native.callsOf('fw:window.hide')).toHaveLength(hidden ? 1 : 0);
  });

  it('a copy on a Mac is pasted with Command+V', async () => {
    vi.stubGlobal('navigator', { ...globalThis.navigator, platform: 'MacIntel' });
    try {
      await insertDraft('slack', { inserted: false, copied: true, note: '' });
      expect(model.state.note).toEqual({ kind: 'info', key: 'note.copiedPaste' });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('insertion after a failed run', () => {
  it('inserts nothing of a draft whose stream was cut', async () => {
    native.on('read_conversation', () => readOf());
    native.on('ai_action', (args, call) => {
      native.send(call, 'onChunk', args.action === 'draft' ? 'OPTION:concise|Fri' : 'Status: ok');
      if (args.action === 'draft') throw 'stream error: Connection reset by peer (os error 104)';
      return null;
    });
    native.on('insert_text', () => ({ inserted: true, copied: false, note: '' }));
    makeModel();
    await settle();
    model.pickSource('slack');
    await model.read();
    await settle();
    await model.runAction('draft');
    await settle();
    // Neither on screen nor in the app: the option was cut before it was finished.
    expect([model.state.output, model.state.draftOptions, model.canInsert]).toEqual(['', null, false]);
    await model.insertReply();
    expect(native.callsOf('insert_text')).toHaveLength(0);
  });
});
