// The interface languages in their fixed order, one row each: the page's language, the
// settings' choice and the texts' tables (`ui/src/texts/<code>.ts`) follow it.
export interface Language {
  code: string;
  englishName: string;
  nativeName: string;
}

export const k_languages: readonly Language[] = [
  { code: 'en', englishName: 'English', nativeName: 'English' },
  { code: 'de', englishName: 'German', nativeName: 'Deutsch' },
  { code: 'fr', englishName: 'French', nativeName: 'Français' },
  { code: 'it', englishName: 'Italian', nativeName: 'Italiano' },
  { code: 'pt', englishName: 'Portuguese', nativeName: 'Português' },
  { code: 'hi', englishName: 'Hindi', nativeName: 'हिन्दी' },
  { code: 'es', englishName: 'Spanish', nativeName: 'Español' },
  { code: 'th', englishName: 'Thai', nativeName: 'ไทย' },
  { code: 'vi', englishName: 'Vietnamese', nativeName: 'Tiếng Việt' },
];

export const k_language_codes: readonly string[] = k_languages.map((l) => l.code);

// Exact, case-sensitive: "auto", "" and "fr-CA" are not interface languages.
export function interfaceLanguage(language: string | null | undefined): string {
  return typeof language === 'string' && k_language_codes.includes(language) ? language : 'en';
}

// What `ai_action` is told to answer in; none outside the table's codes (the caller sends "auto").
export function replyLanguageName(language: string | null | undefined): string | undefined {
  return k_languages.find((l) => l.code === language)?.englishName;
}

// The language choice: the table's codes labelled by their native names.
export function languageOptions(): { value: string; label: string }[] {
  return k_languages.map((l) => ({ value: l.code, label: l.nativeName }));
}
