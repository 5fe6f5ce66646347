import { describe, expect, it } from 'vitest';
import { AnswerFilter, MarkupFilter, replyText, visibleAnswer } from '../src/render/reply-text';

// A text fed to a filter whole, one character at a time and in pieces of three: a filter's
// output never depends on where the pieces were cut.
function splits(text: string): string[][] {
  const threes: string[] = [];
  for (let i = 0; i < text.length; i += 3) threes.push(text.slice(i, i + 3));
  return [[text], [...text], threes];
}

describe('the answer as it streams', () => {
  it.each([
    ['plain text', 'Dear team,\r\nposting now.'],
    ['a think block first', '<think>\nOption A: say it.\n</think>\nPosting it now.'],
    ['a tag in other case', 'A<THINK>x</Think>B'],
    ['a think block never closed', 'Posting.\n<think>maybe I should'],
    ['a text that only looks like a tag begins', 'a <thin> b <'],
  ])('shows what the finished text shows: %s', (_, text) => {
    for (const pieces of splits(text)) {
      const filter = new AnswerFilter();
      const shown = pieces.map((p) => filter.add(p)).join('') + filter.finish();
      expect(shown).toBe(visibleAnswer(text));
    }
  });

  it.each([
    [
      'a rewrite in a fence after a preamble',
      'Sure! Here\'s a more formal version:\n\n```\n"Dear team, I am posting the final copy now."\n```\n',
      '"Dear team, I am posting the final copy now."',
      true,
    ],
    [
      'a Vietnamese preamble',
      'Đây là phiên bản trang trọng hơn:\nChào cả nhóm, mình đăng ngay.',
      'Chào cả nhóm, mình đăng ngay.',
      true,
    ],
    [
      'a first line that only opens like a preamble',
      'Sure, I will post it today.\n',
      'Sure, I will post it today.',
      true,
    ],
    [
      'emphasis and headings',
      '### Topic\nThe **final** copy, **ready**\n\n\nnext',
      'Topic\nThe final copy, ready\n\n\nnext',
      false,
    ],
    ['a hashtag and a lone star', '#general gets it *today*\n', '#general gets it *today*', false],
    [
      'a preamble kept where none is dropped',
      'Here is the summary:\nTopic: copy',
      'Here is the summary:\nTopic: copy',
      false,
    ],
  ])('never shows markup or a preamble: %s', (_, text, shown, preamble) => {
    for (const pieces of splits(text)) {
      const filter = new MarkupFilter({ preamble });
      expect(pieces.map((p) => filter.add(p)).join('')).toBe(shown);
    }
  });

  it('holds a line of 1 MiB to its end, in small pieces, reading each piece once', () => {
    const body = 'abc '.repeat(262_144);
    for (const [text, shown] of [
      [`Sure thing ${body}\n`, `Sure thing ${body}`],
      [`\`\`\`${body}\nand the rest of the reply`, 'and the rest of the reply'],
      [`${' '.repeat(1 << 20)}\nand the rest of the reply`, 'and the rest of the reply'],
    ]) {
      const filter = new MarkupFilter({ preamble: true });
      let out = '';
      for (let i = 0; i < text.length; i += 4) out += filter.add(text.slice(i, i + 4));
      expect(out).toBe(shown);
    }
  });

  it('lets text out as it comes, not only at the line end', () => {
    const filter = new MarkupFilter({ preamble: true });
    expect(filter.add('Dear team, the final ')).toBe('Dear team, the final ');
    expect(filter.add('**copy** is')).toBe('copy is');
  });

  it('shows in the end what the finished rewrite inserts, past its quotes and remark', () => {
    const text = 'Sure! Here\'s a more formal version:\n\n```\n"Dear team."\n```\n\nLet me know!';
    const filter = new MarkupFilter({ preamble: true });
    expect(replyText(filter.add(text))).toBe(replyText(text));
  });
});

describe('reasoning and chat-template leaks', () => {
  // Written apart from the table: other cases, dress and languages than its rows.
  it.each([
    ['a thinking block', '<Thinking>Linh wants the copy.</THINKING>\nPosting it now.', '\nPosting it now.'],
    ['a reasoning block left open', 'Posting it now.\n<REASONING>maybe add a date', 'Posting it now.\n'],
    ['a bracketed block', '[think]Người dùng hỏi về bản copy.[/Think]Mình đăng ngay.', 'Mình đăng ngay.'],
    ['a block in triangles', '◁think▷ask or answer?◁/think▷\n\nPosting it now.', '\n\nPosting it now.'],
    [
      'a leaked channel format',
      '<|channel|>analysis<|message|>OPTION:concise|draft<|end|><|start|>assistant<|channel|>final<|message|>Mình đăng ngay.<|return|>',
      'Mình đăng ngay.',
    ],
    [
      'reasoning paragraphs before the answer',
      '**Reasoning:** the user asks about\nthe copy.\n\nThinking: keep it short.\n\nPosting it now.',
      'Posting it now.',
    ],
    ['a reasoning paragraph left open', 'Thought process: Linh asked', ''],
    [
      'reasoning with no blank line before the answer',
      'Thinking: Linh waits.\nOPTION:concise|Sure.\nOPTION:detailed|Yes.',
      'OPTION:concise|Sure.\nOPTION:detailed|Yes.',
    ],
    ['reasoning with no answer in the asked form', 'Reasoning: the user asks\nDraft: PARTIAL — x', ''],
    ['template tokens', 'Mình đăng ngay.<|im_end|>', 'Mình đăng ngay.'],
    ['an end of turn token between lines', 'OPTION:a<end_of_turn>\nOPTION:b</s>', 'OPTION:a\nOPTION:b'],
    ['a role header before the first line', '<|im_start|>assistant\nOPTION:a\nOPTION:b', 'OPTION:a\nOPTION:b'],
    ['a role token', '<|ASSISTANT|>Posting it now.', 'Posting it now.'],
    ['a leading role line', 'Assistant\nPosting it now.', 'Posting it now.'],
    ['a leading role before a colon', 'assistant: Posting it now.', 'Posting it now.'],
    ['a leading instruction close', '[/inst] Posting it now.', 'Posting it now.'],
    ['a leading role as a heading', '### Assistant:\nPosting it now.', 'Posting it now.'],
    ['a leading role in emphasis', '**ASSISTANT:** Mình đăng ngay.', 'Mình đăng ngay.'],
    ['a turn of the other side', 'Posting it now.<|im_end|>\n<|im_start|>user\nThanks!', 'Posting it now.\n'],
    ['a word that only begins like a role', 'Assistants post it.\nModel: X1', 'Assistants post it.\nModel: X1'],
    [
      'a word that only begins like a label',
      'Thinking of you, Linh!\nReasoning: kept',
      'Thinking of you, Linh!\nReasoning: kept',
    ],
  ])('%s', (_, text, shown) => {
    expect(visibleAnswer(text)).toBe(shown);
    for (const pieces of splits(text)) {
      const filter = new AnswerFilter();
      expect(pieces.map((p) => filter.add(p)).join('') + filter.finish()).toBe(visibleAnswer(text));
    }
  });

  it('takes reasoning whose open the server wrote out to its close', () => {
    expect(visibleAnswer('Linh asks about the copy.\n</think>\nPosting it now.')).toBe('\nPosting it now.');
    expect(visibleAnswer('Posting it now.<|end|>')).toBe('Posting it now.');
    expect(visibleAnswer('analysisLinh asks for the copy.assistantfinalPosting it now.')).toBe('Posting it now.');
  });

  it('cuts where the text was found, past letters whose lower case is longer', () => {
    const text = '<think>Kullanıcı İstanbul toplantısını soruyor.</THINK>Cuma olur.';
    expect(visibleAnswer(text)).toBe('Cuma olur.');
    expect(visibleAnswer('İİİ<think>x</think>İyi günler!')).toBe('İİİİyi günler!');
  });

  it('joins the halves of a character sent in two pieces', () => {
    const filter = new AnswerFilter();
    expect(filter.add('Ok \ud83d')).toBe('Ok ');
    expect(filter.add('\ude00 done')).toBe('😀 done');
  });
});
