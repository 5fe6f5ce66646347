// The popup's runs, one row each: what starts it, the pane it fills and how that pane reads it
// as it streams, where the focus goes when it ends, what it needs and what follows it. The
// popup's modules read their part here; a new action is a row, its prompt and its texts.
import type { PopupAction } from './popup-types';

export type { FocusSpot, PopupAction } from './popup-types';

export const k_actions = {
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
    focus: 'chip',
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
} as const satisfies Readonly<Record<string, PopupAction>>;

export type RunAction = keyof typeof k_actions;
// The runs that fill the output pane.
export type OutputAction = { [A in RunAction]: (typeof k_actions)[A]['pane'] extends 'output' ? A : never }[RunAction];
// The runs an action chip starts; their chips show in the rows' order.
export type ChipAction = { [A in RunAction]: (typeof k_actions)[A]['chip'] extends null ? never : A }[RunAction];
// The titles the output pane shows.
export type OutputTitle = (typeof k_actions)[OutputAction]['title'];

// Whether the run `lastRun` left options in tabs.
export function leftOptions(lastRun: RunAction | null): boolean {
  return lastRun !== null && k_actions[lastRun].end === 'options';
}

export const k_chip_actions: readonly ChipAction[] = (Object.keys(k_actions) as RunAction[]).filter(
  (a): a is ChipAction => k_actions[a].chip !== null,
);
