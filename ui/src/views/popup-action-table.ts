// The popup's runs, one row each: what starts it, the pane it fills and how that pane reads it
// as it streams, where the focus goes when it ends, what it needs and what follows it. The
// popup's modules read their part here; a new action is a row, its prompt and its texts.
import type { TextKey } from '../texts';
import type { FocusSpot } from './popup-focus';

export type RunAction = 'evaluate' | 'draft' | 'summarize' | 'rewrite';
export type OutputAction = Exclude<RunAction, 'evaluate'>;

export interface PopupAction {
  // The action chip that starts it, and whether the chip first opens the instruction field (Draft
  // has a button of its own; only a read starts the evaluation).
  chip: { label: TextKey; opensField: boolean } | null;
  pane: 'analysis' | 'output';
  // The output pane's title while it shows the run.
  title: 'out.reply' | 'out.summary';
  // How the pane reads the answer as it comes: by rows, as a summary, as text, or not at all.
  stream: 'rows' | 'summary' | 'text' | 'hidden';
  // The markup dropped piece by piece while it streams; a rewrite's preamble line too.
  markup: 'kept' | 'dropped' | 'dropped with preamble';
  // Where the focus goes when the run has ended (the drafts' tabs come first when there are).
  focus: FocusSpot;
  // It works on the reply on screen, so there must be one.
  needsReply: boolean;
  // What its end leaves: options, each in its tab and judged as it shows; the reply alone,
  // judged; or the text as it came.
  end: 'options' | 'reply' | 'text';
  // Its text can go into the chat app.
  insertable: boolean;
  // What a screen reader is told when it is done.
  done: TextKey;
}

// The actions an action chip starts; their chips show in the rows' order.
export type ChipAction = 'summarize' | 'rewrite';

export const k_actions: Readonly<Record<RunAction, PopupAction>> = {
  evaluate: {
    chip: null,
    pane: 'analysis',
    title: 'out.reply',
    stream: 'rows',
    markup: 'kept',
    focus: 'draft',
    needsReply: false,
    end: 'text',
    insertable: false,
    done: 'live.evaluated',
  },
  draft: {
    chip: null,
    pane: 'output',
    title: 'out.reply',
    stream: 'hidden',
    markup: 'kept',
    focus: 'draft',
    needsReply: false,
    end: 'options',
    insertable: true,
    done: 'live.replied',
  },
  summarize: {
    chip: { label: 'actions.summarize', opensField: false },
    pane: 'output',
    title: 'out.summary',
    stream: 'summary',
    markup: 'dropped',
    focus: 'summarize',
    needsReply: false,
    end: 'text',
    insertable: false,
    done: 'live.summarized',
  },
  rewrite: {
    chip: { label: 'actions.rewrite', opensField: true },
    pane: 'output',
    title: 'out.reply',
    stream: 'text',
    markup: 'dropped with preamble',
    focus: 'send',
    needsReply: true,
    end: 'reply',
    insertable: true,
    done: 'live.replied',
  },
};

// Whether the run `lastRun` left options in tabs.
export function leftOptions(lastRun: RunAction | null): boolean {
  return lastRun !== null && k_actions[lastRun].end === 'options';
}

export const k_chip_actions: readonly ChipAction[] = (Object.keys(k_actions) as RunAction[]).filter(
  (a): a is ChipAction => k_actions[a].chip !== null,
);
