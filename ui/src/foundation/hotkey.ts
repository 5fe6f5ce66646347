import type { Hotkey } from './settings';

// Display order and symbol of the modifier words.
// The spoken names are those printed on the keys: speech drops the symbols.
const k_modifiers = [
  { word: 'ctrl', symbol: '⌃', spoken: 'Control' },
  { word: 'alt', symbol: '⌥', spoken: 'Alt' },
  { word: 'shift', symbol: '⇧', spoken: 'Shift' },
  { word: 'super', symbol: '⌘', spoken: 'Super' },
] as const;

const k_return_symbol = '↵';

// The modifiers for a text's `{ctrl}`, `{alt}`, `{shift}` and `{super}`: their symbols on screen,
// their names for a screen reader.
export function modifierNames(spoken: boolean): Record<string, string> {
  return Object.fromEntries(k_modifiers.map((m) => [m.word, spoken ? m.spoken : m.symbol]));
}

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

function orderedMods(hotkey: Hotkey) {
  return hotkey.mods
    .map((word, index) => ({ word, index, rank: modifierRank(word) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index);
}

// Orders only the display; the stored order of `mods` is left as it is.
export function hotkeyLabel(hotkey: Hotkey): string {
  const mods = orderedMods(hotkey).map(({ word, rank }) => (rank < 0 ? word : k_modifiers[rank].symbol));
  return mods.join('') + keyName(hotkey.code);
}

function spokenKey(code: string): string {
  if (code === 'Return') return 'Enter';
  const key = keyName(code);
  return key === k_return_symbol ? 'Enter' : key;
}

// The same keys in words that can be pressed ("Control Alt Space"), for a screen reader.
export function hotkeySpoken(hotkey: Hotkey): string {
  const mods = orderedMods(hotkey).map(({ word, rank }) => (rank < 0 ? word : k_modifiers[rank].spoken));
  return [...mods, spokenKey(hotkey.code)].filter((w) => w !== '').join(' ');
}

// The command modifier: ⌘ on a Mac, Control elsewhere (the popup takes either).
export function commandIsSuper(platform: string = globalThis.navigator?.platform ?? ''): boolean {
  return /^Mac/.test(platform);
}

export function keyHintLabel(code: string, mac = commandIsSuper()): string {
  return mac ? hotkeyLabel({ mods: ['super'], code }) : `Ctrl+${spokenKey(code)}`;
}

export function keyHintSpoken(code: string, mac = commandIsSuper()): string {
  return hotkeySpoken({ mods: [mac ? 'super' : 'ctrl'], code });
}
