// Putting the reply into the chat app: inserted (the popup hides, or says so where the app
// keeps it open), copied for pasting, or the reason it could not be.
import { commandIsSuper } from '../foundation/hotkey';
import { displayName, errorText, isBlank } from './popup-rules';
import type { PopupStore } from './popup-state';

export async function insertReply(store: PopupStore, hide: () => void): Promise<void> {
  const { output, source, read, failed, insertBlock } = store.state;
  // Whoever asks, nothing a failed run left reaches the app, nor a reply cut short.
  if (isBlank(output) || !source || failed || insertBlock !== null) return;
  store.set({ note: null });
  try {
    const result = await store.env.invoke<{ inserted?: unknown; copied?: unknown; note?: unknown }>('insert_text', {
      app: source,
      // A chat box takes line feeds; a CR would show in it.
      text: output.replace(/\r\n?/g, '\n'),
      scope: read ? read.scope : 'auto',
      group: read?.kind === 'group',
    });
    const note = typeof result?.note === 'string' ? result.note : '';
    if (result?.inserted === true) {
      if (store.spec(source)?.keepsPopupOpen) {
        store.set({
          note: { kind: 'info', key: 'note.inserted', values: { app: displayName(source, store.state.channels) } },
        });
      } else {
        hide();
      }
    } else if (result?.copied === true) {
      // The paste key of this desktop: Command+V on a Mac only.
      const paste = commandIsSuper() ? 'note.copiedPaste' : 'note.copiedPasteWin';
      store.set({ note: note !== '' ? { kind: 'info', text: note } : { kind: 'info', key: paste } });
    } else {
      store.set({ note: { kind: 'err', text: note } });
    }
  } catch (e) {
    store.set({ note: { kind: 'err', text: errorText(e) } });
  }
}
