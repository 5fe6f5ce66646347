import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { lookup } from './index';

export type Lookup = typeof lookup;

// The root hands the compiled table to every view; a test may hand in another.
export const TextsContext = createContext<Lookup>(lookup);

export function useTexts(language: string | null | undefined): (key: string) => string {
  const look = useContext(TextsContext);
  return (key) => look(language, key) ?? '';
}
