import { describe, expect, it } from 'vitest';
import { countText, fill, k_dictionaries, lookup, lookupIn } from '../src/texts';
import { en } from '../src/texts/en';
import { k_language_codes } from '../src/foundation/languages';
import { k_example_texts, k_identical_to_english, k_notification_texts } from './text-expectations';

const k_codes = k_language_codes;
const k_commands = ['guide.ollama.2', 'guide.ollama.3', 'guide.9router.1', 'guide.9router.2'];
const placeholders = (s: string) => (s.match(/\{[a-z]+\}/g) ?? []).sort();
const morviks = (s: string) => s.split('Morvik').length - 1;

describe('text table', () => {
  const englishKeys = Object.keys(en);

  it('holds the English keys, in their order, in every language of the table', () => {
    expect(Object.keys(k_dictionaries)).toEqual(k_codes);
    for (const code of k_codes) expect(Object.keys(k_dictionaries[code]), code).toEqual(englishKeys);
  });

  it.each(k_codes.filter((c) => c !== 'en'))(
    '%s keeps placeholders, product word, commands and the fixed texts',
    (code) => {
      const dict = k_dictionaries[code] as Record<string, string>;
      const identical = new Set(k_identical_to_english[code]);
      const notify = k_notification_texts[code];
      const faults: string[] = [];
      const check = (ok: boolean, key: string, what: string) => ok || faults.push(`${key}: ${what}`);
      for (const key of englishKeys) {
        const text = dict[key];
        const english = (en as Record<string, string>)[key];
        check(placeholders(text).join() === placeholders(english).join(), key, 'placeholders');
        check(
          identical.has(key) === (text === english),
          key,
          identical.has(key) ? 'must read as English' : 'untranslated',
        );
        check(!(key in notify) || text === notify[key], key, 'notification text');
        const example = k_example_texts[code]?.[key];
        check(example === undefined || text === example, key, 'example text');
        const product = code === 'vi' && key === 'onboard.reminder.body' ? 2 : morviks(english);
        check(morviks(text) === product, key, 'product word');
        check(!k_commands.includes(key) || text === english, key, 'command text');
        check(!key.endsWith('.one') || text.includes('1'), key, 'count 1 written out');
      }
      expect(faults).toEqual([]);
      expect(Object.keys(notify).every((key) => key in dict)).toBe(true);
    },
  );

  it('holds the English notification texts', () => {
    for (const [key, text] of Object.entries(k_notification_texts.en)) expect(lookup('en', key)).toBe(text);
  });

  it('keeps the blanks around the app joiner', () => {
    const apps = ['Slack', 'Zalo', 'WhatsApp'].join(lookup('en', 'source.appJoin'));
    expect(fill(lookup('en', 'source.notDetected')!, { apps })).toBe(
      `App not detected — focus Slack or Zalo or WhatsApp then press the hotkey again`,
    );
  });
});

describe('text lookup', () => {
  it.each([
    ['auto', 'No action items right now.'],
    ['en', 'No action items right now.'],
    ['', 'No action items right now.'],
    ['fr-CA', 'No action items right now.'],
    ['DE', 'No action items right now.'],
    [null, 'No action items right now.'],
    ['de', k_dictionaries.de['reminder.empty']],
  ])('language %j reads %j', (language, text) => {
    expect(lookup(language, 'reminder.empty')).toBe(text);
  });

  it('falls back to English for an entry the language lacks, and to nothing past English', () => {
    const tables = { en: { 'set.done': 'Done' }, de: {} } as never;
    expect(lookupIn(tables, 'de', 'set.done')).toBe('Done');
    expect(lookupIn(tables, 'de', 'set.back')).toBeUndefined();
    expect(lookupIn({ en: {}, de: { 'set.done': '' } } as never, 'de', 'set.done')).toBe('');
    for (const code of [...k_codes, 'auto']) {
      expect(lookup(code, 'scope.auto')).toBeUndefined();
      expect(lookup(code, 'toString')).toBeUndefined();
    }
  });

  it('counts: one for exactly 1, other with the digits for the rest', () => {
    expect(countText('en', 'notify.pending', 1)).toBe('1 reminder still pending');
    expect(countText('en', 'notify.pending', 0)).toBe('0 reminders still pending');
    expect(countText('hi', 'notify.removed', 2)).toBe(
      k_notification_texts.hi['notify.removed.other'].replace('{n}', '2'),
    );
  });

  it('fills a placeholder once with plain text', () => {
    expect(fill('Inserted into {app} — review', { app: 'A$&B' })).toBe('Inserted into A$&B — review');
    expect(fill('{n} and {n}', { n: 3 })).toBe('3 and {n}');
  });
});
