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
  rewrittenReply,
  plainReply,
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
    // Dressed as small models dress it: blanks, case, emphasis, bullets, headings, brackets.
    ['PARTICIPANT: open|Ann|x', [{ status: 'open', name: 'Ann', reason: 'X' }]],
    ['participant:Open | Ann | x', [{ status: 'open', name: 'Ann', reason: 'X' }]],
    ['**PARTICIPANT:open|Linh|chưa gửi bản copy**', [{ status: 'open', name: 'Linh', reason: 'Chưa gửi bản copy' }]],
    ['- PARTICIPANT : engaged | Minh | posted it', [{ status: 'engaged', name: 'Minh', reason: 'Posted it' }]],
    ['1. [PARTICIPANT:info|Jonas|shared the link]', [{ status: 'info', name: 'Jonas', reason: 'Shared the link' }]],
    ['### Participant: No-Reply|Ann|asked twice', [{ status: 'no-reply', name: 'Ann', reason: 'Asked twice' }]],
    ['<think>PARTICIPANT:open|Ghost|x</think>PARTICIPANT:info|Ann|y', [{ status: 'info', name: 'Ann', reason: 'Y' }]],
    ['PARTICIPANT:open|Ann|x\n<think>PARTICIPANT:info|Ghost|cut', [{ status: 'open', name: 'Ann', reason: 'X' }]],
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
    ['issue:flow|x', [{ group: 'flow', text: 'X' }]],
    [
      'ISSUE: participant | Minh has not posted the copy',
      [{ group: 'participant', text: 'Minh has not posted the copy' }],
    ],
    ['- **ISSUE:Reply|quá chung chung**', [{ group: 'reply', text: 'Quá chung chung' }]],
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
    ['HEALTH: attention | one open request', { level: 'attention', reason: 'One open request' }],
    ['- HEALTH:Problem|blocked', { level: 'problem', reason: 'Blocked' }],
    ['<think>HEALTH:good|fine</think>\nHEALTH:attention|open request', { level: 'attention', reason: 'Open request' }],
  ])('parseHealth %j', (text, out) => expect(parseHealth(text)).toEqual(out));

  it.each([
    ['ISSUE:reply|x', { level: 'attention' }],
    ['ISSUE:reply|x\nHEALTH:good|fine mostly', { level: 'attention', reason: 'Fine mostly' }],
    ['ISSUE:reply|x\nHEALTH:problem|blocked', { level: 'problem', reason: 'Blocked' }],
    ['HEALTH:problem|blocked', { level: 'good', reason: 'Blocked' }],
    ['', { level: 'good', reason: undefined }],
    [
      'ISSUE: participant | Minh has not posted\nHEALTH: attention | one open request',
      { level: 'attention', reason: 'One open request' },
    ],
  ])('healthBadge %j', (text, out) => expect(healthBadge(text)).toEqual(out));

  // Markers, levels, groups and statuses in the reply's language, written apart from the table.
  it.each([
    [
      'Vấn đề: Trả lời | Minh chưa đăng bản copy\nSức khỏe: Cần chú ý | còn một yêu cầu\nNgười tham gia: Mở | Linh | chờ bản copy',
      'attention',
      { group: 'reply', text: 'Minh chưa đăng bản copy' },
      { status: 'open', name: 'Linh', reason: 'Chờ bản copy' },
    ],
    [
      '**Anliegen:** Ablauf | die Kopie fehlt\n- Gesundheit: Problem | die Frist läuft ab\nTeilnehmer: Keine Antwort | Jonas | antwortet nicht',
      'problem',
      { group: 'flow', text: 'Die Kopie fehlt' },
      { status: 'no-reply', name: 'Jonas', reason: 'Antwortet nicht' },
    ],
  ])('%j', (text, level, issue, participant) => {
    expect(healthBadge(text).level).toBe(level);
    expect(parseIssues(text)).toEqual([issue]);
    expect(parseParticipants(text)).toEqual([participant]);
  });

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
    expect(stripMarkerLines(text)).toBe('Status: ok');
  });

  // A line is hidden exactly when a parser reads it; one no parser reads shows without syntax.
  it.each([
    ['ISSUE: participant | Minh has not posted', []],
    ['**PARTICIPANT:open|Linh|waits**', []],
    ['- HEALTH:attention|one open request', []],
    ['**LANG:** VI', []],
    ['HEALTH:great|x', [{ label: '', value: 'great — x' }]],
    ['PARTICIPANT:waiting|Ann|x', [{ label: '', value: 'waiting — Ann — x' }]],
    ['**Status:** on track', [{ label: 'Status', value: 'On track' }]],
    ['### Core question: **when** is it due?', [{ label: 'Core question', value: 'When is it due?' }]],
    ['- key context: the copy is due Friday', [{ label: 'Key context', value: 'The copy is due Friday' }]],
    ['## Analysis', [{ label: '', value: 'Analysis' }]],
    ['```\nStatus: open\n```', [{ label: 'Status', value: 'Open' }]],
    ['<think>\nStatus: thinking\n</think>\nStatus: open', [{ label: 'Status', value: 'Open' }]],
    ['Người tham gia: 2 (Minh, Linh)', [{ label: 'Participants', value: '2 (Minh, Linh)' }]],
  ])('analysisRows(stripMarkerLines(%j))', (text, out) => expect(analysisRows(stripMarkerLines(text))).toEqual(out));

  it('a translated Participants row is the Participants row', () => {
    const rows = analysisRows('**Người tham gia:** 2\nTrạng thái: đang chờ');
    expect(withParticipantsRow(rows, ['Minh', 'Linh'])).toEqual([
      { label: 'Participants', value: '2 (Minh, Linh)' },
      { label: 'Status', value: 'Đang chờ' },
    ]);
  });

  it('reads labelled and unlabelled rows', () => {
    const text =
      '  Participants: 2 (A, B)\n\nStatus:   on track\nCore question:why?\nKey context: -\nstatus: lower\nplain line ';
    expect(analysisRows(text)).toEqual([
      { label: 'Participants', value: '2 (A, B)' },
      { label: 'Status', value: 'On track' },
      { label: 'Core question', value: 'Why?' },
      { label: 'Key context', value: '-' },
      { label: 'Status', value: 'Lower' },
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
    [
      analysisRows('Teilnehmer: 2\n### Participants\n- Linh\n- Sara'),
      ['Linh', 'Sara'],
      [
        { label: 'Participants', value: '2 (Linh, Sara)' },
        { label: '', value: '- Linh' },
        { label: '', value: '- Sara' },
      ],
    ],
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
    ['lang: vi', 'vi'],
    ['- **LANG:** VI', 'vi'],
    ['<think>LANG: en</think>LANG: vi', 'vi'],
  ])('%j → %j', (text, out) => expect(analysisLanguage(text)).toBe(out));
});

describe('draft options', () => {
  it.each<[string, string[]]>([
    [
      'OPTION:concise|Sure.\nOPTION:detailed|Yes, by Friday.\nOPTION:clarifying|Which file?',
      ['Sure.', 'Yes, by Friday.', 'Which file?'],
    ],
    ['Here you go:\n  option 1 - Sure.\nOption 2: Yes\nOPTION · 3 · Which?', ['Sure.', 'Yes', 'Which?']],
    ['OPTION:concise|a\nOption two\nOPTION:x\nOPTION:y', ['a', 'two', 'x']],
    ['OPTION:clarifying|Which file?\nOPTION:concise|Sure.\nOPTION:detailed|Yes.', ['Which file?', 'Sure.', 'Yes.']],
    ['OPTION:concise|Sure.\nOPTION:detailed|Yes.', ['Sure.', 'Yes.']],
    ['OPTIONAL:a\nOPTIONS b\nOPTION_c', []],
    ['OPTION:concise|\nOPTION:detailed|a\nOPTION:b\nOPTION:c', ['a', 'b', 'c']],
    ['x OPTION:a OPTION:b OPTION:c', []],
    [
      'OPTION:\nCONCISE - one\nOPTION\n\n| detailed: two\nOPTION: clarifyingly three',
      ['one', 'two', 'clarifyingly three'],
    ],
  ])('%j', (text, out) => expect(draftOptionsOf(text)).toEqual(out));
});

// Drafts as small models write them: each option is the reply alone.
describe('straying drafts', () => {
  it.each<[string, string[]]>([
    [
      '**OPTION:concise|** Here is the final copy.\n**OPTION:detailed|** The copy for all five steps is ready.\n**OPTION:clarifying|** All five steps, or only the first?',
      ['Here is the final copy.', 'The copy for all five steps is ready.', 'All five steps, or only the first?'],
    ],
    [
      '### OPTION 1\nSure, posting it now.\n### OPTION 2\nYes — the copy goes up today.\n### OPTION 3\nWhich channel?',
      ['Sure, posting it now.', 'Yes — the copy goes up today.', 'Which channel?'],
    ],
    [
      '- OPTION:concise|Ok, mình gửi ngay.\n- OPTION:detailed|Được, chiều nay mình gửi bản copy.\n- OPTION:clarifying|Gửi cả năm bước hay chỉ bước một?',
      ['Ok, mình gửi ngay.', 'Được, chiều nay mình gửi bản copy.', 'Gửi cả năm bước hay chỉ bước một?'],
    ],
    [
      'Here are three options:\n\n1. **Concise:** Posting it now.\n2. **Detailed:** I will post the copy for all five steps today.\n3. **Clarifying:** All five steps, or only the first?\n\nLet me know if you would like a different tone!',
      ['Posting it now.', 'I will post the copy for all five steps today.', 'All five steps, or only the first?'],
    ],
    [
      '[OPTION:concise] Sure.\n[OPTION:detailed] Yes, by Friday.\n[OPTION:clarifying] Which file?',
      ['Sure.', 'Yes, by Friday.', 'Which file?'],
    ],
    [
      'OPTION 1 — Concise: Sure.\nOption 2 — Detailed: "Yes, I will send it by Friday."\nOPTION 3 — Clarifying: Which file?\n(Asks about scope first.)',
      ['Sure.', 'Yes, I will send it by Friday.', 'Which file?'],
    ],
    [
      '<think>\nOption A: just say I am posting it.\nOption B: ask.\n</think>\n\nOPTION:concise|Posting it now.\nOPTION:detailed|Posting the copy today.\nOPTION:clarifying|All five?',
      ['Posting it now.', 'Posting the copy today.', 'All five?'],
    ],
    [
      'OPTION:concise|```\nSure.\n```\nOPTION:detailed|Yes.\r\nBy Friday.\r\nOPTION:clarifying|Which?\n\nHy vọng các lựa chọn này hữu ích!',
      ['Sure.', 'Yes.\nBy Friday.', 'Which?'],
    ],
  ])('%j', (text, out) => expect(draftOptionsOf(text)).toEqual(out));

  it('a think block left open is no option, and the option it follows stays whole', () => {
    expect(draftOptionsOf('OPTION:concise|Sure.\n<think>OPTION:detailed|Maybe')).toEqual(['Sure.']);
    expect(draftOptionsOf('<think>OPTION:concise|A: just say I am posting it.')).toEqual([]);
  });
});

// Option forms written apart from the table of marker words: other dress, cases and languages.
describe('option forms', () => {
  const three = ['Posting it now.', 'I will post the copy for all five steps today.', 'All five steps?'];
  const vi = ['Mình đăng ngay.', 'Chiều nay mình đăng bản copy cho cả năm bước.', 'Cả năm bước hay chỉ bước một?'];
  it.each<[string, string[]]>([
    [`a) ${three[0]}\nb) ${three[1]}\n(c) ${three[2]}`, three],
    [`**A)** ${vi[0]}\n**B)** ${vi[1]}\n**C)** ${vi[2]}`, vi],
    [`1/3 (Concise): ${three[0]}\n2/3 (detailed): ${three[1]}\n3/3 (clarifying): ${three[2]}`, three],
    [
      `**Reply 1 (concise):**\n${vi[0]}\n\n**Reply 2 (detailed):**\n${vi[1]}\n\n**Reply 3 (clarifying):**\n${vi[2]}`,
      vi,
    ],
    [`---\n**Concise**\n${three[0]}\n---\n**Detailed**\n${three[1]}\n---\n**Clarifying**\n${three[2]}\n---`, three],
    [`option b: ${three[0]}\nOPTION C — ${three[1]}\nVersion A: ${three[2]}`, three],
    [`OPTION：concise｜${vi[0]}\nOPTION：detailed｜${vi[1]}\nOPTION：clarifying｜${vi[2]}`, vi],
    [
      `Sure:\n\`\`\`json\n{"options": [{"tone": "concise", "text": "${vi[0]}"}, {"tone": "detailed", "text": "${vi[1]}"}, {"tone": "clarifying", "text": "${vi[2]}"}]}\n\`\`\``,
      vi,
    ],
    [`lựa chọn: Ngắn gọn | ${vi[0]}\nLựa Chọn: chi tiết | ${vi[1]}\nLỰA CHỌN: làm rõ | ${vi[2]}`, vi],
    [
      `ตัวเลือก: กระชับ | ขอบคุณครับ\nตัวเลือก: ละเอียด | ได้เลย\nตัวเลือก: ชี้แจง | ทุกขั้นตอนไหม`,
      ['ขอบคุณครับ', 'ได้เลย', 'ทุกขั้นตอนไหม'],
    ],
    [`OPTION:Knapp|${three[0]}\nOPTION:AUSFÜHRLICH | ${three[1]}\nOPTION: Nachfragend | ${three[2]}`, three],
    [`concise: ${three[0]}\nDetailed: ${three[1]}\nCLARIFYING: ${three[2]}`, three],
    [`Short: ${vi[0]}\nLonger: ${vi[1]}\nQuestion: ${vi[2]}`, vi],
    [`1) ${three[0]}\n2) ${three[1]}\n3) ${three[2]}`, three],
    [`A) ${vi[0]} B) ${vi[1]} C) ${vi[2]}`, vi],
    [`1/3 (concise): ${three[0]} 2/3 (detailed): ${three[1]} 3/3 (clarifying): ${three[2]}`, three],
    [`**Option 1:** ${vi[0]} **Option 2:** ${vi[1]} **Option 3:** ${vi[2]}`, vi],
    [
      `Option A: Sure, Option B is fine too.\nOption B: ${three[1]}\nOption C: ${three[2]}`,
      ['Sure, Option B is fine too.', three[1], three[2]],
    ],
    [`OPTION 1/3 (concise): ${vi[0]}\nOPTION 2/3 (detailed): ${vi[1]}\nOPTION 3/3 (clarifying): ${vi[2]}`, vi],
    [
      `---\n**Reply 1 (concise)**\n---\n${three[0]}\n---\n**Reply 2 (detailed)**\n---\n${three[1]}\n---\n**Reply 3 (clarifying)**\n---\n${three[2]}`,
      three,
    ],
    [`OPTION:concise|<${three[0]}>\nOPTION:detailed|‹${three[1]}>\nOPTION:clarifying|${three[2]}`, three],
  ])('%j', (text, out) => expect(draftOptionsOf(text)).toEqual(out));

  it.each([
    ['Option 1: Dear Linh, posting it now. Option 2: Hi Linh, it goes up today.', 'Dear Linh, posting it now.'],
    [
      '**Version 1:** Chào Linh, mình đăng ngay.\n\n**Version 2:** Linh ơi, chiều nay nhé.',
      'Chào Linh, mình đăng ngay.',
    ],
    ['Rewritten reply: Hi Linh, the copy goes up today.', 'Hi Linh, the copy goes up today.'],
    ['**Bản viết lại:** Chào Linh, mình đăng ngay.', 'Chào Linh, mình đăng ngay.'],
    ['Dear team, the copy is ready.', 'Dear team, the copy is ready.'],
    ['<Hi Linh, the copy goes up today.>', 'Hi Linh, the copy goes up today.'],
    ['**Version 1:**\n\n**Version 2:**', ''],
  ])('a rewrite inserts one reply: %j', (text, out) => expect(rewrittenReply(text)).toBe(out));
});

describe('plainReply', () => {
  it.each([
    ['Sure! Here\'s a more formal version:\n\n"Dear team, the copy is ready."', 'Dear team, the copy is ready.'],
    [
      "```\nThe copy is ready for review.\n```\n\nLet me know if you'd like a different tone!",
      'The copy is ready for review.',
    ],
    ['Đây là phiên bản trang trọng hơn:\n“Chào cả nhóm, bản copy đã sẵn sàng.”', 'Chào cả nhóm, bản copy đã sẵn sàng.'],
    ['<think>They want it formal.</think>\r\nDear team,\r\nthe copy is **ready**.', 'Dear team,\nthe copy is ready.'],
    ['Chào cả nhóm, bản copy đã xong.\n\nBạn có muốn mình chỉnh giọng văn không?', 'Chào cả nhóm, bản copy đã xong.'],
    ['Here is the plan:\n1. Post the copy.\n2. Ping Jonas.', '1. Post the copy.\n2. Ping Jonas.'],
    ['Sure thing, I will post it today.', 'Sure thing, I will post it today.'],
    ['He said "yes" and "no".', 'He said "yes" and "no".'],
    ['Sure! Here is the rewrite:', ''],
    ['<think>only thinking', ''],
  ])('%j', (text, out) => expect(plainReply(text)).toBe(out));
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
        { label: 'Topic', body: 'lower' },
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
    ['❌ OFF-TOPIC — about lunch', { kind: 'bad', text: 'OFF-TOPIC — about lunch' }],
    ['Verdict: OFF-TOPIC — about lunch', { kind: 'bad', text: 'OFF-TOPIC — about lunch' }],
    ['**PARTIAL** — misses the date', { kind: 'warn', text: 'PARTIAL — misses the date' }],
    ['OFF TOPIC — about lunch', { kind: 'bad', text: 'OFF TOPIC — about lunch' }],
    ['The reply is PARTIAL — it skips step five', { kind: 'warn', text: 'The reply is PARTIAL — it skips step five' }],
    ['✅ **On point** — answers it', { kind: 'good', text: 'On point — answers it' }],
    ['ON-POINT, though partial on the dates', { kind: 'warn', text: 'ON-POINT, though partial on the dates' }],
    [
      '<think>Is it off-topic? No.</think>\nON-POINT — answers it\n\nMore detail here.',
      { kind: 'good', text: 'ON-POINT — answers it' },
    ],
    ['<think>partial', undefined],
  ])('%j', (text, out) => expect(parseVerdict(text)).toEqual(out));

  // Verdict words in the reply's language, written apart from the table.
  it.each([
    ['Một phần — thiếu ngày', 'warn'],
    ['**Teilweise** — das Datum fehlt', 'warn'],
    ['✅ Đúng trọng tâm — trả lời đủ', 'good'],
    ['Urteil: Am Thema vorbei — es geht ums Mittagessen', 'bad'],
    ['Lạc đề — nói về bữa trưa', 'bad'],
    ['Đánh giá: ĐÚNG TRỌNG TÂM, nhưng một phần ngày tháng còn thiếu', 'warn'],
    ['Treffend — beantwortet die Frage, aber nur teilweise', 'warn'],
    ['นอกประเด็นครับ', 'bad'],
    ['ตอบได้บางส่วน', 'warn'],
    ['Hors-sujet : parle du déjeuner', 'bad'],
    ['Treffend — beantwortet die Frage', 'good'],
    ['✅ ON-POINT — but partly misses the date', 'warn'],
    ['In parte — manca la data', 'warn'],
  ])('%j is %s', (text, kind) => expect(parseVerdict(text)?.kind).toBe(kind));
});
