import type { Hotkey } from './settings';

// Display order and symbol of the modifier words.
const k_modifiers = [
  { word: 'ctrl', symbol: '⌃' },
  { word: 'alt', symbol: '⌥' },
  { word: 'shift', symbol: '⇧' },
  { word: 'super', symbol: '⌘' },
] as const;

const k_return_symbol = '↵';

function modifierRank(word: string): number {
  // A word outside the list goes before all of them.
  return k_modifiers.findIndex((m) => m.word === word);
}

function keyName(code: string): string {
  if (code === 'Enter' || code === 'Return') return k_return_symbol;
  let key = code.startsWith('Key') ? code.slice(3) : code;
  if (key.startsWith('Digit')) key = key.slice(5);
  return key;
}

// Orders only the display; the stored order of `mods` is left as it is.
export function hotkeyLabel(hotkey: Hotkey): string {
  const mods = hotkey.mods
    .map((word, index) => ({ word, index, rank: modifierRank(word) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map(({ word, rank }) => (rank < 0 ? word : k_modifiers[rank].symbol));
  return mods.join('') + keyName(hotkey.code);
}

export function keyHintLabel(code: string): string {
  return hotkeyLabel({ mods: ['super'], code });
}
