import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { lookup, type TextKey } from './index';

export type Lookup = typeof lookup;

// The root hands the compiled table to every view; a test may hand in another.
export const TextsContext = createContext<Lookup>(lookup);

// Keys are the English table's: a key it does not hold is a type error naming the key.
export function useTexts(language: string | null | undefined): (key: TextKey) => string {
  const look = useContext(TextsContext);
  return (key) => look(language, key) ?? '';
}
