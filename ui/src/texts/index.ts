/// <reference types="vite/client" />
import { interfaceLanguage, k_languages } from '../foundation/languages';
import type { Dictionary, TextKey } from './en';

export type { Dictionary, TextKey };

// Each language's table is the file named by its code, which exports it under that name.
const k_files = import.meta.glob<Record<string, Partial<Dictionary>>>(['./*.ts', '!./index.ts', '!./context.ts'], {
  eager: true,
});

// In the languages' order; a language without its file has no entry.
export const k_dictionaries: Readonly<Record<string, Partial<Dictionary>>> = Object.fromEntries(
  k_languages.flatMap(({ code }) => {
    const table = k_files[`./${code}.ts`]?.[code];
    return table === undefined ? [] : [[code, table]];
  }),
);

function entry(dictionary: Partial<Dictionary> | undefined, key: string): string | undefined {
  return dictionary && Object.hasOwn(dictionary, key) ? dictionary[key as TextKey] : undefined;
}

// The interface language's text, else the English text, else none. Keys may be built at run
// time ("scope." + a scope name), so any string is accepted.
export function lookup(language: string | null | undefined, key: string): string | undefined {
  return lookupIn(k_dictionaries, language, key);
}

export function lookupIn(
  tables: Readonly<Record<string, Partial<Dictionary>>>,
  language: string | null | undefined,
  key: string,
): string | undefined {
  const code = interfaceLanguage(language);
  return entry(Object.hasOwn(tables, code) ? tables[code] : undefined, key) ?? entry(tables.en, key);
}

// For keys of the table; no text reads as the empty text.
export function t(language: string | null | undefined, key: TextKey): string {
  return lookup(language, key) ?? '';
}

// Each placeholder is replaced once, by plain text substitution.
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, () => String(value));
  return out;
}

// Count pairs: `.one` for exactly 1, `.other` (with the digits put in) for every other count.
export function countText(
  language: string | null | undefined,
  base: 'notify.pending' | 'notify.removed',
  n: number,
): string {
  return n === 1 ? t(language, `${base}.one`) : fill(t(language, `${base}.other`), { n });
}
