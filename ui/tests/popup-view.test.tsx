import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { CommandError, installBridge, invoke, startDragging } from '../src/bridge';
import { installDragRegions } from '../src/foundation/drag-region';
import { PlatformQuery } from '../src/foundation/platform';
import { PopupView } from '../src/views/popup';
import { Deferred, FakeNative, settle, type Call } from './fake-native';
import { described } from './fake-views';

let native: FakeNative;

beforeEach(() => {
  native = new FakeNative();
});

afterEach(() => {
  cleanup();
  installBridge(null);
  document.documentElement.removeAttribute('data-theme');
});

async function show(now: () => number = () => 0) {
  const view = render(
    <PopupView
      env={{
        platform: new PlatformQuery((cmd) => invoke(cmd)),
        requestFrame: (cb) => cb(),
        addFocusListener: () => () => {},
        now,
      }}
    />,
  );
  await act(settle);
  return view;
}

const read = {
  trusted: true,
  pid: 1,
  conversation: 'design-review',
  kind: null,
  scope: 'thread',
  messages: [
    { author: 'Ann', text: 'Ship Friday?' },
    { author: 'ann ', text: 'Or Monday.' },
    { author: 'Binh', text: '@lan thoughts?' },
  ],
  note: '',
  coverage: { found: true, read: 3, total: 3 },
  currentUser: 'Lan',
};

describe('popup view', () => {
  it('offers the picker while no app was detected, in the interface language and theme', async () => {
    native.config.language = 'de';
    native.config.theme = 'dark';
    const { container, getByRole } = await show();
    const picker = container.querySelector('.source-picker');
    expect(picker?.textContent).toContain('Slack oder Zalo oder WhatsApp');
    // The first app, where the focus opens, says why it is asked.
    expect(described(container.querySelector('.picker-btn')!)).toBe(picker?.querySelector('.picker-text')?.textContent);
    expect([...container.querySelectorAll('.picker-btn')].map((b) => b.textContent)).toEqual([
      'Slack',
      'Zalo',
      'WhatsApp',
    ]);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.lang).toBe('de');
    expect(getByRole('button', { name: 'Einstellungen' })).toBeTruthy();

    native.on('ax_permission', () => false);
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'WhatsApp' }));
      await settle();
    });
    expect(native.callsOf('set_last_source').at(-1)?.args).toEqual({ source: 'whatsapp' });
    expect(container.querySelector('.source-picker')).toBeNull();
    expect(container.querySelector('.source-chip')?.textContent).toBe('WhatsApp');
    expect(container.querySelector('.permission-block')).not.toBeNull();
    expect(native.callsOf('read_conversation')).toHaveLength(0);
  });

  it('shows the read, streams the evaluation and enables the actions once it ended', async () => {
    native.on('get_detected_source', () => 'slack');
    native.on('read_conversation', () => read);
    const held = native.hold('ai_action');
    const { container, getByRole } = await show();
    await act(async () => {
      native.event('popup-shown', { trigger: 'hotkey' });
      await settle();
    });
    expect(container.querySelector('.scope-text')?.textContent).toBe('📌 design-review · Thread · 3 msgs');
    const draft = container.querySelector('.draft-btn') as HTMLButtonElement;
    expect(draft.disabled).toBe(true);
    expect(container.querySelector('.run-btn')?.textContent).toBe('■');
    // Told once as it starts, politely, as a paragraph of its own; the focus waits on the pane
    // the run fills, not on Stop, which a second press would hit.
    const region = container.querySelector('.popup > [role="status"]') as HTMLElement;
    const status = () => region.textContent;
    expect(region.getAttribute('aria-live')).toBe('polite');
    expect(status()).toBe('Evaluating…');
    const started = region.firstElementChild;
    expect(started?.tagName).toBe('P');
    expect(document.activeElement?.className).toContain('analysis-wrap');

    await act(async () => {
      native.send(native.callsOf('ai_action')[0], 'onChunk', 'Status: open\nPARTICIPANT:open|Ann|needs a date');
      held[0].resolve(null);
      await settle();
    });
    // Enabled, it is a new element: the desktop's screen reader keeps a control's first state.
    const enabled = container.querySelector('.draft-btn') as HTMLButtonElement;
    expect(enabled.disabled).toBe(false);
    expect([status(), document.activeElement]).toEqual(['Evaluation ready', enabled]);
    // Said with it: which app and conversation was read, then the analysis.
    expect(described(enabled)).toMatch(/^Evaluation ready Slack, design-review, Thread, 3 msgs /);
    // The end is a new paragraph in the emptied region: the desktop host's web view tells a
    // screen reader of an added element, never of a text changed in place.
    expect(region.children).toHaveLength(1);
    expect(region.firstElementChild).not.toBe(started);
    expect(started?.isConnected).toBe(false);
    // The participants row counts the authors, each once whatever its case.
    expect(container.querySelector('.analysis-grid')?.textContent).toContain('2 (Ann, Binh)');
    expect(container.querySelector('.chip')?.textContent).toBe('⏳ Ann — Needs a date');
    expect((getByRole('button', { name: 'Rewrite' }) as HTMLButtonElement).disabled).toBe(true);
    expect((container.querySelector('.insert-btn') as HTMLButtonElement).disabled).toBe(true);
    expect(container.querySelector('.run-btn')?.textContent).toBe('⟳');
  });

  it('the not-mentioned confirmation is a modal dialog: it takes the focus, keeps Tab, and Escape cancels it', async () => {
    native.on('read_conversation', () => ({ ...read, currentUser: 'Zed' }));
    native.on('ai_action', (_args, call) => {
      native.send(call, 'onChunk', 'Status: ok');
      return null;
    });
    const { container, getByRole } = await show();
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Slack' }));
      await settle();
      fireEvent.click(getByRole('button', { name: '↻ Read' }));
      await settle();
    });
    const draft = container.querySelector('.draft-btn') as HTMLButtonElement;
    const ask = async () => {
      draft.focus();
      await act(async () => {
        fireEvent.click(draft);
        await settle();
      });
      return getByRole('alertdialog', { name: /not mentioned/i });
    };
    const key = (init: KeyboardEventInit) =>
      act(async () => {
        fireEvent.keyDown(document.activeElement ?? document, init);
        await settle();
      });
    const inert = (el: Element) => {
      for (let at: Element | null = el; at; at = at.parentElement) {
        if (at.hasAttribute('inert') || (at as HTMLElement & { inert?: boolean }).inert === true) return true;
      }
      return false;
    };
    const drafts = () => native.callsOf('ai_action').filter((c) => c.args.action === 'draft');

    const dialog = await ask();
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    const [go, cancel] = ['Continue', 'Cancel'].map((name) => getByRole('button', { name }));
    expect(document.activeElement).toBe(go);
    // Tab and Shift+Tab go round its buttons; nothing behind it takes a press or the focus.
    for (const [shiftKey, want] of [
      [false, cancel],
      [false, go],
      [true, cancel],
    ] as const) {
      await key({ key: 'Tab', shiftKey });
      expect(document.activeElement).toBe(want);
    }
    expect([inert(draft), inert(container.querySelector('.insert-btn')!), inert(dialog)]).toEqual([true, true, false]);
    // Escape cancels the dialog, not the popup, and gives the focus back.
    await key({ key: 'Escape' });
    expect(dialog.isConnected).toBe(false);
    expect(native.callsOf('fw:window.hide')).toHaveLength(0);
    expect([document.activeElement, inert(draft)]).toEqual([draft, false]);

    await ask();
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Cancel' }));
      await settle();
    });
    expect(document.activeElement).toBe(draft);
    expect(drafts()).toHaveLength(0);
    await ask();
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Continue' }));
      await settle();
    });
    expect(drafts()).toHaveLength(1);
  });

  it('a connection error offers Open Settings and Retry', async () => {
    native.on('read_conversation', () => read);
    native.on('ai_action', (args, call) => {
      if (args.action === 'evaluate') {
        native.send(call, 'onChunk', 'Status: ok');
        return null;
      }
      throw new CommandError('request failed: connection refused', 'not_running');
    });
    const { container, getByRole } = await show();
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Slack' }));
      await settle();
      fireEvent.click(getByRole('button', { name: '↻ Read' }));
      await settle();
    });
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Summarize' }));
      await settle();
    });
    expect(container.querySelector('.note.err')?.textContent).toContain(
      'AI backend not responding. Is your AI server running? (Ollama / LM Studio / 9router)',
    );
    // The note is an alert of its own; the polite region says nothing over it.
    expect(container.querySelector('.note.err')?.getAttribute('role')).toBe('alert');
    expect(container.querySelector('.popup > [role="status"]')?.textContent).toBe('');
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Retry' }));
      await settle();
    });
    expect(native.callsOf('ai_action').filter((c) => c.args.action === 'summarize')).toHaveLength(2);
    fireEvent.click(getByRole('button', { name: 'Open Settings' }));
    expect(native.callsOf('open_settings')).toHaveLength(1);
  });

  it('a run brings its output into sight as it starts, but not against the user scrolling', async () => {
    // A 500 px scroll area whose output lies at 900 px, below the fold.
    const height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (
      this: HTMLElement,
    ) {
      return this.classList.contains('popup-scroll') ? 500 : 0;
    });
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (
      this: HTMLElement,
    ) {
      return { top: this.classList.contains('output-wrap') ? 900 : 0 } as DOMRect;
    });
    native.on('read_conversation', () => read);
    const summaries = native.hold('ai_action');
    let clock = 10_000;
    const { container, getByRole } = await show(() => clock);
    const area = container.querySelector('.popup-scroll') as HTMLElement;
    const scrolls: unknown[] = [];
    area.scrollTo = ((to: unknown) => scrolls.push(to)) as typeof area.scrollTo;
    await act(async () => {
      fireEvent.click(getByRole('button', { name: 'Slack' }));
      await settle();
      fireEvent.click(getByRole('button', { name: '↻ Read' }));
      await settle();
      native.send(native.callsOf('ai_action')[0], 'onChunk', 'Status: ok');
      summaries[0].resolve(null);
      await settle();
    });
    expect(scrolls).toEqual([]); // the evaluation's text is not an output

    const summarize = async () => {
      await act(async () => {
        fireEvent.click(getByRole('button', { name: 'Summarize' }));
        await settle();
      });
    };
    await summarize();
    expect(scrolls).toEqual([{ top: 892, behavior: 'smooth' }]);
    // A wheel during the run: the area is left where the user puts it, to the run's end.
    fireEvent.wheel(area);
    await act(async () => {
      native.send(native.callsOf('ai_action').at(-1)!, 'onChunk', 'Topic: x');
      summaries.at(-1)!.resolve(null);
      await settle();
    });
    expect(scrolls).toHaveLength(1);

    // The user scrolled just before the next run: it starts where they are.
    clock += 5_000;
    fireEvent.wheel(area);
    await summarize();
    expect(scrolls).toHaveLength(1);
    await act(async () => {
      summaries.at(-1)!.resolve(null);
      await settle();
    });
    // Without scrolling since, the next run brings it up again.
    clock += 5_000;
    await summarize();
    expect(scrolls).toHaveLength(2);
    height.mockRestore();
    rect.mockRestore();
  });

  it('a drag on the brand asks the window to move and keeps it through the blur that follows; a click does neither', async () => {
    let t = 0;
    const stopDrags = installDragRegions(startDragging);
    const { container } = await show(() => t);
    const brand = container.querySelector('.brand') as Element;
    const mouse = (type: string, x: number, buttons: number) =>
      fireEvent(brand, new MouseEvent(type, { bubbles: true, button: 0, buttons, clientX: x, clientY: 8 }));
    const blur = async () => {
      await act(async () => {
        native.windowState(true, true);
        await settle();
        native.windowState(true, false);
        await settle();
        // The hide for a lost focus goes out a turn later.
        await new Promise((r) => setTimeout(r, 0));
      });
    };

    // A click on the brand, then a move: no move, and a blur a moment later hides.
    mouse('mousedown', 20, 1);
    mouse('mouseup', 20, 0);
    mouse('mousemove', 120, 0);
    await blur();
    expect(native.callsOf('fw:window.start_dragging')).toHaveLength(0);
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);

    // A press held a while, then dragged: the blur right after the move began keeps it.
    mouse('mousedown', 20, 1);
    t += 2_000;
    mouse('mousemove', 30, 1);
    await act(settle);
    expect(native.callsOf('fw:window.start_dragging')).toHaveLength(1);
    t += 300;
    await blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(1);
    t += 500;
    await blur();
    expect(native.callsOf('fw:window.hide')).toHaveLength(2);
    stopDrags();
  });
});

// The popup after a read and its evaluation, its output runs answered by the test: each run's
// call is held until the test ends it, and each verdict's call too.
async function evaluatedPopup(app = 'Slack') {
  native.on('read_conversation', () => read);
  const runs: { call: Call; answer: Deferred }[] = [];
  const verdicts: { call: Call; answer: Deferred }[] = [];
  native.on('ai_action', (args, call) => {
    if (args.action === 'evaluate') {
      native.send(call, 'onChunk', 'Status: ok');
      return null;
    }
    const answer = new Deferred();
    (args.action === 'verdict' ? verdicts : runs).push({ call, answer });
    return answer.promise;
  });
  native.on('insert_text', () => ({ inserted: true, copied: false, note: '' }));
  const clock = { now: 0 };
  const view = await show(() => clock.now);
  const { container, getByRole, queryByRole } = view;
  await act(async () => {
    fireEvent.click(getByRole('button', { name: app }));
    await settle();
    fireEvent.click(getByRole('button', { name: '↻ Read' }));
    await settle();
  });
  const step = async (fn: () => void) => {
    await act(async () => {
      fn();
      await settle();
    });
  };
  const click = (name: string) =>
    step(() => fireEvent.click(queryByRole('tab', { name }) ?? getByRole('button', { name })));
  const draft = () => step(() => fireEvent.click(container.querySelector('.draft-btn') as Element));
  // The verdict row: the pill, "checking reply…", or nothing.
  const verdictRow = () => {
    const pane = container.querySelector('.output-pane');
    return pane?.querySelector('.verdict')?.textContent ?? pane?.querySelector('.pulse')?.textContent ?? '';
  };
  return { ...view, clock, runs, verdicts, step, click, draft, verdictRow };
}

type Ending = 'done' | 'stop' | 'reset' | 'cut';
const k_reset = 'stream error: Connection reset by peer (os error 104)';
const k_three = ['OPTION:concise|Sure.', '\nOPTION:detailed|Yes, by Friday.', '\nOPTION:clarifying|Which file?'];

describe('popup view: inserting only a reply', () => {
  // Each output run in turn: its action, the pieces it streams, how it ends. Then whether the
  // reply on screen can be inserted, and which text Ctrl+Enter inserts.
  it.each<[string, [string, string[], Ending][], string | null]>([
    ['a completed draft', [['draft', k_three, 'done']], 'Sure.'],
    ['a completed draft of two options', [['draft', k_three.slice(0, 2), 'done']], 'Sure.'],
    ['a completed draft without any option marker', [['draft', ['Sure, ', 'Friday.'], 'done']], 'Sure, Friday.'],
    ['a draft reset after its pieces', [['draft', k_three, 'reset']], 'Sure.'],
    ['a draft reset in its first option', [['draft', ['OPTION:concise|Su'], 'reset']], null],
    ['a stopped draft of three options', [['draft', k_three, 'stop']], 'Sure.'],
    ['a stopped draft in its first option', [['draft', k_three.slice(0, 1), 'stop']], null],
    ['a stopped draft without text', [['draft', [], 'stop']], null],
    [
      'a completed rewrite',
      [
        ['draft', k_three, 'done'],
        ['rewrite', ['Dear Ann, ', 'yes.'], 'done'],
      ],
      'Dear Ann, yes.',
    ],
    [
      'a rewrite reset half-way',
      [
        ['draft', k_three, 'done'],
        ['rewrite', ['Dear Ann, '], 'reset'],
      ],
      null,
    ],
    [
      'a stopped rewrite',
      [
        ['draft', k_three, 'done'],
        ['rewrite', ['Dear Ann, '], 'stop'],
      ],
      'Dear Ann, ',
    ],
    [
      'a reset draft, then a completed one',
      [
        ['draft', k_three, 'reset'],
        ['draft', k_three, 'done'],
      ],
      'Sure.',
    ],
    [
      'a reset rewrite, then a stopped draft',
      [
        ['draft', k_three, 'done'],
        ['rewrite', ['Dear'], 'reset'],
        ['draft', k_three, 'stop'],
      ],
      'Sure.',
    ],
    [
      'a draft reset in its second option, then a completed rewrite of its first',
      [
        ['draft', ['OPTION:concise|Sure.\n', 'OPTION:detailed|Ye'], 'reset'],
        ['rewrite', ['Sure thing.'], 'done'],
      ],
      'Sure thing.',
    ],
    // The model's token limit: whole options before the cut stay usable, a cut rewrite is not.
    ['a draft cut by the limit in its last option', [['draft', k_three, 'cut']], 'Sure.'],
    ['a draft cut by the limit in its first option', [['draft', ['OPTION:concise|Su'], 'cut']], null],
    [
      'a rewrite cut by the limit',
      [
        ['draft', k_three, 'done'],
        ['rewrite', ['Dear Ann, ', 'the fc'], 'cut'],
      ],
      null,
    ],
    // The model's reasoning in its content is never a reply.
    ['a draft after a think block', [['draft', ['<think>\nOption A: x\n</', 'think>\n', ...k_three], 'done']], 'Sure.'],
    ['a draft that is only reasoning', [['draft', ['<think>', 'OPTION:concise|Sure.'], 'cut']], null],
  ])('%s', async (_name, script, inserted) => {
    const { container, clock, runs, step, click, draft } = await evaluatedPopup();
    for (const [action, pieces, ending] of script) {
      if (action === 'draft') await draft();
      else {
        await click('Rewrite');
        await click('Send');
      }
      const run = runs.at(-1)!;
      expect(run.call.args.action).toBe(action);
      await step(() => {
        for (const piece of pieces) native.send(run.call, 'onChunk', piece);
      });
      clock.now += 1_000;
      if (ending === 'stop') await click('Stop generation');
      await step(() =>
        ending === 'reset'
          ? run.answer.reject(k_reset)
          : run.answer.resolve(ending === 'cut' ? { text: pieces.join(''), finishReason: 'length' } : null),
      );
    }
    const [action, , ending] = script.at(-1)!;
    // No option marker, whole or cut, ever reaches the screen.
    expect(container.querySelector('.output-pane')?.textContent ?? '').not.toMatch(/OPTION|concise\||detailed\|/i);
    const insert = container.querySelector('.insert-btn') as HTMLButtonElement;
    expect(insert.disabled).toBe(inserted === null);
    if (ending === 'reset') expect(container.querySelector('.note.err')?.textContent).toContain(k_reset);
    if (ending === 'cut') expect(container.querySelector('.note')?.textContent).toMatch(/token limit/);
    if (ending === 'cut' && inserted === null && action === 'rewrite')
      expect(container.querySelector('.insert-why')?.textContent).toMatch(/^Not offered for insertion/);
    // A draft stopped before it finished an option says so, on screen and to a screen reader.
    const stoppedEmpty = action === 'draft' && ending === 'stop' && inserted === null;
    expect(container.querySelector('.output-empty')?.textContent).toBe(
      stoppedEmpty ? 'Stopped before a reply was drafted.' : undefined,
    );
    const status = container.querySelector('.popup > [role="status"]')?.textContent;
    if (stoppedEmpty) expect(status).toBe('Stopped before a reply was drafted.');
    else if (ending === 'stop') expect(status).toMatch(/^Stopped/);
    else if (ending === 'done') expect(status).toMatch(/^Reply ready/);
    await step(() => fireEvent.keyDown(document, { key: 'Enter', ctrlKey: true }));
    expect(native.callsOf('insert_text').map((c) => c.args.text)).toEqual(inserted === null ? [] : [inserted]);
  });
});

describe('popup view: the result of Insert in the desktop host', () => {
  afterEach(() => vi.unstubAllGlobals());

  // Its screen reader speaks a control only as the focus comes to it: the note that Insert left
  // where the focus stayed takes the focus, in a region named by it and new for each text.
  it.each([
    ['Ctrl+Enter on the draft tab', 'keys'],
    ['a click on Insert', 'click'],
  ])('%s', async (_name, how) => {
    vi.stubGlobal('location', { ...globalThis.location, protocol: 'morvik:' });
    const { container, runs, step, draft } = await evaluatedPopup('Zalo');
    await draft();
    await step(() => {
      for (const piece of k_three) native.send(runs[0].call, 'onChunk', piece);
      runs[0].answer.resolve(null);
    });
    const tab = container.querySelector('#draft-tab-0') as HTMLElement;
    expect(document.activeElement).toBe(tab);
    const insert = container.querySelector('.insert-btn') as HTMLButtonElement;
    const press = () =>
      step(() =>
        how === 'keys'
          ? (tab.focus(), fireEvent.keyDown(document, { key: 'Enter', ctrlKey: true }))
          : (insert.focus(), fireEvent.click(insert)),
      );
    await press();
    const note = document.activeElement as HTMLElement;
    expect([note.className, note.getAttribute('role'), note.getAttribute('aria-label')]).toEqual([
      'popup-section note-section',
      'region',
      'Inserted into Zalo — review, then send.',
    ]);
    native.on('insert_text', () => ({ inserted: false, copied: true, note: '' }));
    await press();
    expect(document.activeElement?.getAttribute('aria-label')).toMatch(/^Copied — paste with /);
    expect(note.isConnected).toBe(false);
  });

  // A note that comes with a run's end is heard on the control the end hands the focus to; it
  // takes none from the instruction the user is typing.
  // In the desktop host: drafted, then the instruction field opened by Rewrite.
  async function rewriteOpened() {
    vi.stubGlobal('location', { ...globalThis.location, protocol: 'morvik:' });
    const popup = await evaluatedPopup('Zalo');
    await popup.draft();
    await popup.step(() => {
      for (const piece of k_three) native.send(popup.runs[0].call, 'onChunk', piece);
      popup.runs[0].answer.resolve(null);
    });
    await popup.click('Rewrite');
    return popup;
  }

  it('a failed rewrite leaves the focus in the instruction field', async () => {
    const { container, runs, step, click } = await rewriteOpened();
    const field = container.querySelector('.instruction-field') as HTMLInputElement;
    await click('Send');
    await step(() => field.focus());
    await step(() => runs[1].answer.reject(k_reset));
    expect(container.querySelector('.note.err')?.textContent).toContain(k_reset);
    // Drawn anew there, said by the failure, with the focus kept.
    const now = container.querySelector('.instruction-field') as HTMLInputElement;
    expect([document.activeElement === now, described(now)]).toEqual([true, expect.stringContaining(k_reset)]);
  });

  it('a rewrite started in the instruction field is said there as it starts and ends; the field is named', async () => {
    const { container, runs, step } = await rewriteOpened();
    const field = () => container.querySelector('.instruction-field') as HTMLInputElement;
    expect([field().getAttribute('aria-label'), described(field())]).toEqual([
      'Rewrite',
      'Tone: formal, casual, concise',
    ]);
    await step(() => field().focus());
    await step(() => fireEvent.input(field(), { target: { value: 'more formal' } }));
    await step(() => fireEvent.keyDown(field(), { key: 'Enter' }));
    expect([document.activeElement === field(), described(field())]).toEqual([
      true,
      expect.stringMatching(/^Generating/),
    ]);
    await step(() => {
      native.send(runs[1].call, 'onChunk', 'A more formal reply.');
      runs[1].answer.resolve(null);
    });
    expect([document.activeElement === field(), field().value, described(field())]).toEqual([
      true,
      'more formal',
      expect.stringMatching(/^Reply ready/),
    ]);
  });
});

describe('popup view: another language', () => {
  // The desktop's screen reader keeps the name it first read of a control: in another language
  // every control is a new element, and the focus is placed again.
  it('draws every control anew and keeps what was read and drafted', async () => {
    const { container, runs, step, draft } = await evaluatedPopup();
    await draft();
    await step(() => {
      for (const piece of k_three) native.send(runs[0].call, 'onChunk', piece);
      runs[0].answer.resolve(null);
    });
    const before = [...container.querySelectorAll('button')];
    native.config.language = 'vi';
    await step(() => native.event('config-changed'));
    expect(container.querySelector('.insert-btn')?.textContent).toBe('↩ Chèn');
    expect(before.some((b) => b.isConnected)).toBe(false);
    expect(container.querySelector('.output-pane')?.textContent).toContain('Sure.');
    expect(document.activeElement?.id).toBe('draft-tab-0');
  });
});

describe('popup view: each verdict with its reply', () => {
  it('shows only the verdict of the option on screen, whatever order the verdicts return in', async () => {
    const { runs, verdicts, step, click, draft, verdictRow } = await evaluatedPopup();
    await draft();
    await step(() => {
      for (const piece of k_three) native.send(runs[0].call, 'onChunk', piece);
      runs[0].answer.resolve(null);
    });
    const answer = async (i: number, text: string | null) =>
      step(() => {
        if (text === null) verdicts[i].answer.reject('request failed: connection refused');
        else {
          native.send(verdicts[i].call, 'onChunk', text);
          verdicts[i].answer.resolve(null);
        }
      });
    expect(verdicts.map((v) => v.call.args.draft)).toEqual(['Sure.']);
    expect(verdictRow()).toBe('checking reply…');
    await click('Detailed');
    await click('Clarifying');
    expect(verdicts.map((v) => v.call.args.draft)).toEqual(['Sure.', 'Yes, by Friday.', 'Which file?']);
    expect(verdictRow()).toBe('checking reply…');
    // The first verdict returns while another option is shown: it waits with its own option.
    await answer(0, 'ON-POINT — says yes');
    expect(verdictRow()).toBe('checking reply…');
    await answer(2, 'PARTIAL — asks back');
    expect(verdictRow()).toBe('! PARTIAL — asks back');
    // Back on an option already judged: its own verdict at once, without asking again.
    await click('Concise');
    expect(verdictRow()).toBe('✓ ON-POINT — says yes');
    await click('Detailed');
    expect(verdictRow()).toBe('checking reply…');
    await answer(1, null);
    expect(verdictRow()).toBe('');
    expect(verdicts).toHaveLength(3);
    // A verdict that could not be had is asked again when its option is shown again.
    await click('Concise');
    await click('Detailed');
    expect(verdicts.map((v) => v.call.args.draft).slice(3)).toEqual(['Yes, by Friday.']);
    expect(verdictRow()).toBe('checking reply…');

    // A rewrite replaces the reply: the verdict still on its way for the option is not its.
    await click('Rewrite');
    await click('Send');
    await step(() => {
      native.send(runs[1].call, 'onChunk', 'Yes, Friday.');
      runs[1].answer.resolve(null);
    });
    expect(verdicts.at(-1)!.call.args.draft).toBe('Yes, Friday.');
    await answer(3, 'OFF-TOPIC — wrong option');
    expect(verdictRow()).toBe('checking reply…');
    await answer(4, 'ON-POINT — short and right');
    expect(verdictRow()).toBe('✓ ON-POINT — short and right');
  });
});
