// The shapes the popup's action table is written in. It imports none of the popup's modules,
// so the table and the modules that read it never import each other in a circle.
import type { TextKey } from '../texts';

// Which of the popup's controls takes the focus; 'chip' is the chip of the run on screen.
export type FocusSpot =
  | 'picker'
  | 'draft-tab'
  | 'draft'
  | 'chip'
  | 'send'
  | 'read'
  | 'stop'
  | 'settings'
  | 'continue'
  | 'analysis'
  | 'output'
  | 'status';

export interface PopupAction {
  // The action chip that starts it, and whether the chip first opens the instruction field (Draft
  // has a button of its own; only a read starts the evaluation).
  chip: { label: TextKey; opensField: boolean } | null;
  pane: 'analysis' | 'output';
  // The output pane's title while it shows the run.
  title: TextKey;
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
