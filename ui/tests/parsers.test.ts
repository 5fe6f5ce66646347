import { describe, expect, it } from 'vitest';
import {
  analysisLanguage,
  analysisRows,
  capitalizeFirst,
  draftOptionsOf,
  hasBroadcastMention,
  hasIssueOrHealth,
  healthBadge,
  keepKnownParticipants,
  mentionsOf,
  parseHealth,
  parseIssues,
  parseParticipants,
  parseSummary,
  parseVerdict,
  splitDraftOptions,
  stripMarkerLines,
  userMarkedNotAddressed,
  userNotAddressed,
  userNotInConversation,
  withParticipantsRow,
  type Participant,
} from '../src/render/parsers';

const msg = (author: string, text = '') => ({ author, text });
const p = (status: Participant['status'], name: string, reason = 'x'): Participant => ({ status, name, reason });

describe('capitalizeFirst', () => {
  it.each([
    ['  hello world ', 'Hello world'],
    ['élan', 'Élan'],
    ['   ', '   '],
    ['', ''],
    ['𝑥 math', '𝑥 math'],
  ])('%j → %j', (input, out) => expect(capitalizeFirst(input)).toBe(out));
});

describe('parseParticipants', () => {
  it.each<[string, Participant[]]>([
    [
      'PARTICIPANT:open|Ann|Waiting on the budget | needs numbers',
      [{ status: 'open', name: 'Ann', reason: 'Waiting on the budget | needs numbers' }],
    ],
    ['  PARTICIPANT:no-reply| Binh |asked twice  ', [{ status: 'no-reply', name: 'Binh', reason: 'Asked twice' }]],
    ['PARTICIPANT:not-addressed|Me|not mentioned', [{ status: 'not-addressed', name: 'Me', reason: 'Not mentioned' }]],
    ['PARTICIPANT: open|Ann|x', []],
    ['participant:open|Ann|x', []],
    ['PARTICIPANT:waiting|Ann|x', []],
    ['PARTICIPANT:open||x', []],
    ['PARTICIPANT:open|Ann|', []],
    ['PARTICIPANT:open|Ann', []],
    ['PARTICIPANT:info|Ann|one\u2028two', [{ status: 'info', name: 'Ann', reason: 'One\u2028two' }]],
    [
      'PARTICIPANT:info|A|one\nnoise\nPARTICIPANT:info|A|one',
      [
        { status: 'info', name: 'A', reason: 'One' },
        { status: 'info', name: 'A', reason: 'One' },
      ],
    ],
  ])('%j', (text, out) => expect(parseParticipants(text)).toEqual(out));
});

describe('mentions', () => {
  it.each<[string[], string[]]>([
    [['thanks @ann.'], ['ann.']],
    [['@Bình_2-x hi @ZED'], ['bình_2-x', 'zed']],
    [['mail a@b and @1abc and @ alone'], ['b']],
    [['@van @van'], ['van']],
    [
      ['hi @राम and @สมศักดิ์', 'decomposed @Bi\u0300nh.'],
      ['राम', 'สมศักดิ์', 'bi\u0300nh.'],
    ],
  ])('%j → %j', (texts, out) => expect([...mentionsOf(texts.map((t) => msg('x', t)))]).toEqual(out));

  it.each([
    ['ping @all', true],
    ['ping @channel now', true],
    ['ping @all.', false],
    ['ping @allison', false],
  ])('broadcast in %j: %s', (text, out) => expect(hasBroadcastMention([msg('x', text)])).toBe(out));
});

describe('keepKnownParticipants', () => {
  const messages = [msg(' Ann ', 'hi @van'), msg('', 'ok'), msg('Chris', '')];
  it.each<[string, Participant[], string | null, string[]]>([
    ['authors, trimmed and lower-cased', [p('open', 'ann'), p('open', 'CHRIS ')], null, ['ann', 'CHRIS ']],
    ['a stranger is dropped', [p('open', 'Dana')], null, []],
    ['a word of the name is mentioned', [p('open', 'Nguyen Van A')], null, ['Nguyen Van A']],
    ['the current user is known', [p('not-addressed', 'Me Myself')], ' me myself ', ['Me Myself']],
    ['an empty name never matches an empty author', [p('open', ' ')], '  ', []],
  ])('%s', (_n, participants, user, names) => {
    expect(keepKnownParticipants(participants, messages, user).map((x) => x.name)).toEqual(names);
  });
});

describe('user outside the conversation', () => {
  it.each<[string, { author: string; text: string }[], string | null, boolean]>([
    ['no current user', [msg('Ann')], null, false],
    ['blank current user', [msg('Ann')], '  ', false],
    ['the user wrote a message', [msg(' nguyen van a ')], 'Nguyen Van A', false],
    ['addressed by a mention of one word', [msg('Ann', 'ask @van')], 'Nguyen Van A', false],
    ['addressed in a script with vowel signs', [msg('Ann', 'पूछो @राम')], 'राम शर्मा', false],
    ['neither wrote nor mentioned', [msg('Ann', 'hi @bob')], 'Nguyen Van A', true],
  ])('%s', (_n, messages, user, out) => expect(userNotInConversation(messages, user)).toBe(out));

  it.each<[string, Participant[], string | null, boolean]>([
    ['listed as not addressed', [p('not-addressed', ' Me ')], 'me', true],
    ['listed with another status', [p('open', 'Me')], 'me', false],
    ['someone else not addressed', [p('not-addressed', 'Ann')], 'me', false],
    ['no current user', [p('not-addressed', '')], '', false],
  ])('marked: %s', (_n, participants, user, out) => expect(userMarkedNotAddressed(participants, user)).toBe(out));

  it('combines them, and a broadcast mention suppresses the warning', () => {
    const marked = 'PARTICIPANT:not-addressed|Me|not in it';
    expect(userNotAddressed(marked, [msg('Me', 'hi')], 'Me')).toBe(true);
    expect(userNotAddressed('', [msg('Me', 'hi')], 'Me')).toBe(false);
    expect(userNotAddressed('', [msg('Ann', 'hi')], 'Me')).toBe(true);
    expect(userNotAddressed(marked, [msg('Me', 'hi @all')], 'Me')).toBe(false);
  });
});

describe('issues and health', () => {
  it.each([
    ['ISSUE:reply|  too vague ', [{ group: 'reply', text: 'Too vague' }]],
    ['ISSUE:reply|    ', []],
    ['ISSUE:other|x', []],
    ['issue:flow|x', []],
    ['ISSUE:flow|a\rb', [{ group: 'flow', text: 'A\rb' }]],
    [
      'ISSUE:flow|a\nISSUE:participant|b',
      [
        { group: 'flow', text: 'A' },
        { group: 'participant', text: 'B' },
      ],
    ],
  ])('parseIssues %j', (text, out) => expect(parseIssues(text)).toEqual(out));

  it.each([
    ['HEALTH:problem|blocked', { level: 'problem', reason: 'Blocked' }],
    ['HEALTH:bad|x\nHEALTH:attention|first\nHEALTH:good|second', { level: 'attention', reason: 'First' }],
    ['HEALTH:good', undefined],
    ['HEALTH:good|a\u2028b', { level: 'good', reason: 'A\u2028b' }],
    ['nothing', undefined],
  ])('parseHealth %j', (text, out) => expect(parseHealth(text)).toEqual(out));

  it.each([
    ['ISSUE:reply|x', { level: 'attention' }],
    ['ISSUE:reply|x\nHEALTH:good|fine mostly', { level: 'attention', reason: 'Fine mostly' }],
    ['ISSUE:reply|x\nHEALTH:problem|blocked', { level: 'problem', reason: 'Blocked' }],
    ['HEALTH:problem|blocked', { level: 'good', reason: 'Blocked' }],
    ['', { level: 'good', reason: undefined }],
  ])('healthBadge %j', (text, out) => expect(healthBadge(text)).toEqual(out));

  it.each([
    ['ISSUE:other|x', true],
    ['  HEALTH:whatever', true],
    ['Status: fine', false],
  ])('hasIssueOrHealth %j', (text, out) => expect(hasIssueOrHealth(text)).toBe(out));
});

describe('rows', () => {
  it('strips marker lines and trailing whitespace', () => {
    const text =
      'Status: ok\nPARTICIPANT: open|Ann|x\n ISSUE:reply|y\nHEALTH:good|z\nLANG: en\nparticipant:open|Ann|x\n\n  ';
    expect(stripMarkerLines(text)).toBe('Status: ok\nparticipant:open|Ann|x');
  });

  it('reads labelled and unlabelled rows', () => {
    const text =
      '  Participants: 2 (A, B)\n\nStatus:   on track\nCore question:why?\nKey context: -\nstatus: lower\nplain line ';
    expect(analysisRows(text)).toEqual([
      { label: 'Participants', value: '2 (A, B)' },
      { label: 'Status', value: 'On track' },
      { label: 'Core question', value: 'Why?' },
      { label: 'Key context', value: '-' },
      { label: '', value: 'status: lower' },
      { label: '', value: 'plain line' },
    ]);
  });

  it.each([
    [
      [{ label: 'Participants', value: '2 (A, B)' }],
      ['A', 'B', 'C'],
      [{ label: 'Participants', value: '3 (A, B, C)' }],
    ],
    [
      [{ label: 'Status', value: 'ok' }],
      ['Ann', 'Binh', 'Chris'],
      [
        { label: 'Participants', value: '3 (Ann, Binh, Chris)' },
        { label: 'Status', value: 'ok' },
      ],
    ],
    [[{ label: 'Participants', value: '2 (A, B)' }], [], [{ label: 'Participants', value: '2 (A, B)' }]],
  ])('withParticipantsRow %#', (rows, names, out) => expect(withParticipantsRow(rows, names)).toEqual(out));
});

describe('analysisLanguage', () => {
  it.each([
    ['LANG: vi', 'vi'],
    ['LANG:EN', 'en'],
    ['LANG: en-US', 'en'],
    ['LANG: eng', undefined],
    ['LANG: eng\n  LANG: de', 'de'],
    ['LANG: e1', undefined],
    ['lang: vi', undefined],
  ])('%j → %j', (text, out) => expect(analysisLanguage(text)).toBe(out));
});

describe('splitDraftOptions', () => {
  it.each<[string, string[] | undefined]>([
    [
      'OPTION:concise|Sure.\nOPTION:detailed|Yes, by Friday.\nOPTION:clarifying|Which file?',
      ['Sure.', 'Yes, by Friday.', 'Which file?'],
    ],
    ['Here you go:\n  option 1 - Sure.\nOption 2: Yes\nOPTION · 3 · Which?', ['1 - Sure.', '2: Yes', '3 · Which?']],
    ['OPTION:concise|a\nOption two\nOPTION:x\nOPTION:y', ['a', 'two', 'x']],
    ['OPTION:clarifying|Which file?\nOPTION:concise|Sure.\nOPTION:detailed|Yes.', ['Which file?', 'Sure.', 'Yes.']],
    ['OPTION:concise|Sure.\nOPTION:detailed|Yes.', undefined],
    ['OPTIONAL:a\nOPTIONS b\nOPTION_c', undefined],
    ['OPTION:concise|\nOPTION:detailed|a\nOPTION:b\nOPTION:c', ['a', 'b', 'c']],
    ['x OPTION:a OPTION:b OPTION:c', undefined],
    [
      'OPTION:\nCONCISE - one\nOPTION\n\n| detailed: two\nOPTION: clarifyingly three',
      ['one', 'two', 'clarifyingly three'],
    ],
  ])('%j', (text, out) => expect(splitDraftOptions(text)).toEqual(out));
});

describe('draftOptionsOf', () => {
  it.each<[string, boolean, string[]]>([
    ['OPTION:concise|Sure.\nOPTION:detailed|Yes.', true, ['Sure.', 'Yes.']],
    ['OPTION:concise|Sure.\nOPTION:detailed|Yes.', false, ['Sure.']],
    ['OPTION:concise|Posting it now.\nOPTION:detailed|Sure, here', false, ['Posting it now.']],
    ['OPTION:concise|Posting it now.\nOPTION:detailed|Sure.\n', false, ['Posting it now.']],
    ['OPTION:concise|Posting it now.\nOPT', false, []],
    ['OPTION:concise|Two lines,\nthe second cut', false, []],
    ['OPTION:concise|Two lines,\nthe second too.\nOPTION:detailed|x', false, ['Two lines,\nthe second too.']],
    ['OPTION:concise|Posting it now.\nOPTION:deta', false, ['Posting it now.']],
    ['OPTION:conc', false, []],
    ['Here are three:\n', false, []],
    ['No markers at all.', true, []],
    ['OPTION:a\nOPTION:b\nOPTION:c\nOPTION:d', true, ['a', 'b', 'c']],
  ])('%j (finished: %s)', (text, finished, out) => expect(draftOptionsOf(text, finished)).toEqual(out));
});

describe('parseSummary', () => {
  it.each([
    [
      'Topic: Launch\nWho said what:\n- A: ships Monday\n- B: agrees\nDecision:\n- Ship Monday',
      [
        { label: 'Topic', body: 'Launch' },
        { label: 'Who said what', body: '- A: ships Monday\n- B: agrees' },
        { label: 'Decision', body: '- Ship Monday' },
      ],
    ],
    ['\n\njust some text\n  more\n', [{ label: '', body: 'just some text\n  more' }]],
    ['Outcomes:', [{ label: 'Outcomes', body: '' }]],
    [
      '  Topic:  x  \n\n  indented\nTopic:y',
      [
        { label: 'Topic', body: 'x\n\n  indented' },
        { label: 'Topic', body: 'y' },
      ],
    ],
    [
      'topic: lower\nDecision: d',
      [
        { label: '', body: 'topic: lower' },
        { label: 'Decision', body: 'd' },
      ],
    ],
    ['', []],
  ])('%j', (text, out) => expect(parseSummary(text)).toEqual(out));
});

describe('parseVerdict', () => {
  it.each([
    ['Partial — misses the date', { kind: 'warn', text: 'Partial — misses the date' }],
    ['  ON-POINT — answers it  ', { kind: 'good', text: 'ON-POINT — answers it' }],
    ['off-topic — about lunch', { kind: 'bad', text: 'off-topic — about lunch' }],
    ['Looks fine to me', { kind: 'good', text: 'Looks fine to me' }],
    ['  \n ', undefined],
  ])('%j', (text, out) => expect(parseVerdict(text)).toEqual(out));
});
