// End-to-end: answers of small local models that stray from the asked form, scripted through
// the fake model server, in English and Vietnamese. Each action runs on the demo's Slack
// thread; Insert puts exactly the reply into the thread's box, or is not offered and says why;
// a reply cut by the model's token limit says so; a verdict shows the kind the model named.
// Usage: node tests/e2e/straying_answers.test.mjs build/morvik
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import {
  chatScript,
  control,
  demoEvaluation,
  k_popup_hotkey,
  launchBrowser,
  startFakeLlm,
  startMorvik,
  until,
} from './harness.mjs';
import { windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_demo = fileURLToPath(new URL('../../demo/desktop.json', import.meta.url));
const k_wait_ms = 60_000;

const chunk = (content) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;
// `text` streamed word by word (or in the pieces given), ending as the model ends: "stop", or
// "length" at its limit.
const reply = (text, finish = 'stop') => ({
  headers: { 'Content-Type': 'text/event-stream' },
  framing: 'chunked',
  steps: [
    ...(Array.isArray(text) ? text : text.split(/(?<=\s)/)).map((piece) => ({ data: chunk(piece), delayMs: 2 })),
    {
      data: `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: finish }] })}\n\ndata: [DONE]\n\n`,
    },
  ],
});
const script = chatScript;

// The evaluation as a model that dresses its markers writes it, after thinking aloud.
const k_dressed_evaluation = [
  '<think>',
  'HEALTH:good|all fine',
  'Option A: just say I am posting it.',
  '</think>',
  '**Status:** Linh is waiting for the final English copy',
  '### Core question: Can Minh post the final copy?',
  '- **PARTICIPANT:open|Linh Nguyen|waiting for the final English copy**',
  'PARTICIPANT: engaged | Sara Okafor | started the thread',
  'ISSUE: reply | the final copy has not been posted yet',
  'HEALTH: attention | one request is still open',
  '**LANG:** EN',
].join('\n');

const k_ok = 'ON-POINT — answers it';

// Each row: what the draft (and the rewrite, if any) answers, and what Insert must put into the
// box (null: Insert not offered).
const k_cases = [
  {
    name: 'bold markers with a preamble and a closing remark (en)',
    draft:
      "Sure! Here are three options:\n\n**OPTION:concise|** Here's the final copy.\n**OPTION:detailed|** The copy for all five steps is ready.\n**OPTION:clarifying|** All five steps, or only the first?\n\nLet me know if you'd like a different tone!",
    inserted: "Here's the final copy.",
  },
  {
    name: 'numbered tone words in a list (vi)',
    draft:
      '1. **Concise:** Ok, mình đăng ngay.\n2. **Detailed:** Được, chiều nay mình đăng bản copy cho cả năm bước.\n3. **Clarifying:** Đăng cả năm bước hay chỉ bước một?\n\nHy vọng các lựa chọn này hữu ích!',
    inserted: 'Ok, mình đăng ngay.',
  },
  {
    name: 'a think block whose lines look like options, CR LF line ends (en)',
    draft:
      "<think>\nOption A: just say I'm posting it.\nOption B: ask first.\n</think>\r\n### OPTION 1\r\nPosting it now.\r\n### OPTION 2\r\nPosting the copy for all five steps today.\r\n### OPTION 3\r\nAll five steps?",
    inserted: 'Posting it now.',
  },
  {
    name: 'a rewrite with a preamble, quotes, a fence and a closing remark (en)',
    draft: 'OPTION:concise|Posting it now.\nOPTION:detailed|Posting the copy today.\nOPTION:clarifying|All five?',
    rewrite:
      'Sure! Here\'s a more formal version:\n\n```\n"Dear team, I am posting the final copy now."\n```\n\nLet me know if you\'d like a different tone!',
    inserted: 'Dear team, I am posting the final copy now.',
  },
  {
    name: 'a rewrite after thinking, in Vietnamese',
    draft: 'OPTION:concise|Mình đăng ngay.\nOPTION:detailed|Chiều nay mình đăng.\nOPTION:clarifying|Cả năm bước?',
    rewrite:
      '<think>Người dùng muốn trang trọng hơn.</think>\nĐây là phiên bản trang trọng hơn:\n“Chào cả nhóm, mình sẽ đăng bản copy ngay.”',
    inserted: 'Chào cả nhóm, mình sẽ đăng bản copy ngay.',
  },
  {
    name: 'a clarifying option cut by the token limit: the whole options before it stay usable',
    draft:
      'OPTION:concise|Posting it now.\nOPTION:detailed|Sure, the copy for all five steps.\nOPTION:clarifying|Should I post the copy for all five steps, or on',
    finish: 'length',
    inserted: 'Posting it now.',
    tabs: 2,
    cut: true,
  },
  {
    name: 'a rewrite cut by the token limit is shown and never inserted',
    draft: 'OPTION:concise|Posting it now.\nOPTION:detailed|Posting today.\nOPTION:clarifying|All five?',
    rewrite: 'Dear team, the onboarding fcop',
    rewriteFinish: 'length',
    inserted: null,
    cut: true,
  },
];

// `text` in pieces of three characters: tags, tokens and labels cut across events.
const inThrees = (text) => Array.from({ length: Math.ceil(text.length / 3) }, (_, i) => text.slice(3 * i, 3 * i + 3));
const k_en = [
  'Posting it now.',
  'I will post the copy for all five steps today.',
  'All five steps, or only the first?',
];
const k_vi = ['Mình đăng ngay.', 'Chiều nay mình đăng bản copy cho cả năm bước.', 'Cả năm bước hay chỉ bước một?'];
const marked = ([a, b, c]) => `OPTION:concise|${a}\nOPTION:detailed|${b}\nOPTION:clarifying|${c}`;

// Local models' habits, written apart from the answer-forms table: reasoning in other wrappers,
// chat-template leaks, options in other forms, in English and Vietnamese. Insert puts the
// first option alone (or the rewrite alone) into the box.
const k_local_cases = [
  {
    name: 'a thinking block in another case, cut across events (en)',
    draft: inThrees(`<Thinking>\nOPTION:concise|Not this one.\n</THINKING>\n${marked(k_en)}`),
    inserted: k_en[0],
  },
  {
    name: 'a bracketed think block holding options (vi)',
    draft: inThrees(`[Think]Linh hỏi về bản copy.\nOPTION:concise|Sai.[/think]\n${marked(k_vi)}`),
    inserted: k_vi[0],
  },
  {
    name: 'a leaked analysis channel before the final one (en)',
    draft: `<|channel|>analysis<|message|>Draft: OPTION:concise|No.<|end|><|start|>assistant<|channel|>final<|message|>${marked(k_en)}<|return|>`,
    inserted: k_en[0],
  },
  {
    name: 'a reasoning paragraph before the options (vi)',
    draft: `**Thinking:** Linh đang chờ; OPTION:concise|Sai.\n\n${marked(k_vi)}`,
    inserted: k_vi[0],
  },
  {
    name: 'a rewrite after reasoning in triangles, with an end-of-turn token (vi)',
    draft: marked(k_vi),
    rewrite: inThrees('◁think▷Trang trọng hơn.◁/think▷\nChào cả nhóm, mình sẽ đăng bản copy ngay.<|eot_id|>'),
    inserted: 'Chào cả nhóm, mình sẽ đăng bản copy ngay.',
  },
  {
    name: 'template tokens and a role header around the options (en)',
    draft: inThrees(
      `<|im_start|>assistant\nOPTION:concise|${k_en[0]}<|im_end|>\nOPTION:detailed|${k_en[1]}<end_of_turn>\nOPTION:clarifying|${k_en[2]}</s>`,
    ),
    inserted: k_en[0],
  },
  {
    name: 'a leading role line and instruction close before a rewrite (en)',
    draft: marked(k_en),
    rewrite: 'Assistant\n[/INST] Dear team, I am posting the final copy now.',
    inserted: 'Dear team, I am posting the final copy now.',
  },
  { name: 'options as A) B) C) (en)', draft: `a) ${k_en[0]}\nb) ${k_en[1]}\nc) ${k_en[2]}`, inserted: k_en[0] },
  {
    name: 'options as bold numbered replies with their tone (vi)',
    draft: `**Reply 1 (concise):**\n${k_vi[0]}\n\n**Reply 2 (detailed):**\n${k_vi[1]}\n\n**Reply 3 (clarifying):**\n${k_vi[2]}`,
    inserted: k_vi[0],
  },
  {
    name: 'bold tone headings between rules (en)',
    draft: `---\n**Concise**\n${k_en[0]}\n---\n**Detailed**\n${k_en[1]}\n---\n**Clarifying**\n${k_en[2]}\n---`,
    inserted: k_en[0],
  },
  {
    name: 'translated markers and tones with full-width signs (vi)',
    draft: `Lựa chọn：Ngắn gọn｜${k_vi[0]}\nLựa chọn：chi tiết｜${k_vi[1]}\nLựa chọn：làm rõ｜${k_vi[2]}`,
    inserted: k_vi[0],
  },
  {
    name: 'a JSON block of options (en)',
    draft: `\`\`\`json\n${JSON.stringify({ options: k_en.map((text, i) => ({ tone: ['concise', 'detailed', 'clarifying'][i], text })) })}\n\`\`\``,
    inserted: k_en[0],
  },
  {
    name: 'plain tone labels and template brackets (vi)',
    draft: `Concise: <${k_vi[0]}>\nDetailed: ‹${k_vi[1]}>\nClarifying: ${k_vi[2]}`,
    inserted: k_vi[0],
  },
  {
    name: 'a rewrite of two versions inserts the first (en)',
    draft: marked(k_en),
    rewrite: 'Option 1: Dear team, the copy goes up now. Option 2: Hi all, posting the copy shortly.',
    inserted: 'Dear team, the copy goes up now.',
  },
  {
    name: 'a labelled rewrite inserts without its label (vi)',
    draft: marked(k_vi),
    rewrite: '**Bản viết lại:** Chào Linh, mình đăng bản copy ngay.',
    inserted: 'Chào Linh, mình đăng bản copy ngay.',
  },
  {
    name: 'a rewrite cut after letters whose lower case is longer',
    draft: marked(k_en),
    rewrite: '<THINK>Kullanıcı İstanbul toplantısını soruyor.</think>Cuma olur.',
    inserted: 'Cuma olur.',
  },
  {
    name: 'the halves of an emoji in two events',
    draft: [
      'OPTION:concise|Posting it now ',
      '\ud83d',
      '\ude00',
      `\nOPTION:detailed|${k_en[1]}\nOPTION:clarifying|${k_en[2]}`,
    ],
    inserted: 'Posting it now 😀',
  },
];

let fake;
let app;
let browser;

before(async () => {
  fake = await startFakeLlm(binary, script(reply(demoEvaluation())));
  const config = { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', language: 'en' };
  app = await startMorvik(binary, ['--scene', k_demo], { settings: { 'config.json': config } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
});

const windows = async () => (await control(app, 'GET', 'windows')).body;
const threadBox = async () => (await control(app, 'GET', 'desktop')).body.state.fields['thread-box'];
const waitFor = (page, fn, arg, what) =>
  page.waitForFunction(fn, arg, { timeout: k_wait_ms, polling: 20 }).catch(async (e) => {
    const shown = await page.evaluate(() => document.body.innerText);
    throw new Error(`timed out waiting for ${what}: ${e.message}\n--- the page ---\n${shown}`);
  });
const shownText = (page) => page.evaluate(() => document.body.innerText);
// No pane shows marker syntax, emphasis, headings, fences or think tags.
const assertNothingRaw = async (page) => {
  const shown = await shownText(page);
  assert.doesNotMatch(shown, /OPTION|PARTICIPANT|ISSUE:|HEALTH:|LANG:|\*\*|###|```|<\/?think>/);
  assert.doesNotMatch(
    shown,
    /<\|[a-z_]+\|>|<\/s>|<\/?(?:thinking|reasoning|end_of_turn)>|\[\/?(?:think|inst)\]|◁\/?think▷/i,
  );
};

// The popup shown by the hotkey on the demo's Slack thread, evaluated by the scripted answers.
async function popupWith(...replies) {
  await fake.script(script(...replies));
  const { page, errors } = await windowPage(browser, app, 'main', '.popup');
  await page.reload();
  await page.waitForSelector('.popup', { timeout: k_wait_ms });
  if ((await windows()).main.visible) {
    await page.keyboard.press('Escape');
    await until(k_wait_ms, 'the popup hidden', async () => !(await windows()).main.visible);
  }
  assert.equal((await control(app, 'POST', 'hotkey', k_popup_hotkey)).status, 200);
  await waitFor(page, () => document.querySelector('.health-badge'), null, 'the evaluation');
  return { page, errors };
}

const insertEnabled = (page) => page.evaluate(() => !document.querySelector('.insert-btn').disabled);

async function insertAndRead(page) {
  await page.click('.insert-btn');
  await until(k_wait_ms, 'the popup hidden by the insert', async () => !(await windows()).main.visible);
  return threadBox();
}

test("a dressed evaluation after a think block shows rows, chips and the answer's badge", async () => {
  const { page, errors } = await popupWith(reply(k_dressed_evaluation));
  assert.match(await page.textContent('.health-badge'), /attention/i);
  assert.equal(await page.locator('.chip').count(), 2);
  const labels = await page.$$eval('.row-label', (els) => els.map((e) => e.textContent));
  assert.equal(labels.filter((l) => l === 'Participants').length, 1);
  assert.ok(labels.includes('Status') && labels.includes('Core question'), labels.join());
  await assertNothingRaw(page);
  assert.doesNotMatch(await shownText(page), /all fine|Option A/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('an evaluation after a reasoning paragraph, with a Participants heading, shows one Participants row', async () => {
  const evaluation = [
    'Reasoning: Linh waits for the copy.\nStatus: thinking aloud',
    '',
    'Teilnehmer: 3',
    '### Participants',
    '- Linh Nguyen',
    '- Sara Okafor',
    demoEvaluation(),
  ].join('\n');
  const { page, errors } = await popupWith(reply(evaluation));
  const labels = await page.$$eval('.row-label', (els) => els.map((e) => e.textContent));
  assert.equal(labels.filter((l) => l === 'Participants').length, 1, labels.join());
  assert.doesNotMatch(await shownText(page), /thinking aloud|Reasoning:/);
  await assertNothingRaw(page);
  assert.deepEqual(errors, []);
  await page.close();
});

test("an evaluation in the reply's language shows the model's badge and chips", async () => {
  const evaluation = [
    'Trạng thái: Linh đang chờ bản copy',
    'NGƯỜI THAM GIA: mở | Linh Nguyen | chờ bản copy tiếng Anh',
    'Người tham gia: Tham gia | Sara Okafor | mở đầu luồng',
    'VẤN ĐỀ: trả lời | bản copy chưa được đăng',
    'SỨC KHỎE: cần chú ý | còn một yêu cầu',
    'NGÔN NGỮ: vi',
  ].join('\n');
  const { page, errors } = await popupWith(reply(evaluation));
  assert.match(await page.textContent('.health-badge'), /attention/i);
  assert.equal(await page.locator('.chip').count(), 2);
  assert.doesNotMatch(await shownText(page), /NGƯỜI THAM GIA|VẤN ĐỀ|SỨC KHỎE|NGÔN NGỮ/);
  assert.deepEqual(errors, []);
  await page.close();
});

for (const c of [...k_cases, ...k_local_cases]) {
  test(`${c.name}: Insert puts ${c.inserted === null ? 'nothing' : 'exactly the reply'} into the box`, async () => {
    const replies = [reply(demoEvaluation()), reply(c.draft, c.finish)];
    if (c.rewrite) replies.push(reply(k_ok), reply(c.rewrite, c.rewriteFinish), reply(k_ok));
    else replies.push(reply(k_ok));
    const { page, errors } = await popupWith(...replies);
    const before = await threadBox();
    await page.click('button:has-text("Draft a reply")');
    await waitFor(
      page,
      () => document.querySelector('.output-text') && !document.querySelector('.run-btn[aria-label="Stop generation"]'),
      null,
      'the draft',
    );
    if (c.tabs) assert.equal(await page.locator('[role="tab"]').count(), c.tabs);
    if (c.rewrite) {
      await waitFor(page, () => document.querySelector('.verdict'), null, "the draft's verdict");
      await page.click('button:has-text("Rewrite")');
      await page.fill('.instruction-field', 'more formal');
      // The run may start after Send returns: the rewrite has ended once the draft gave way.
      const drafted = await page.textContent('.output-text');
      await page.click('button:has-text("Send")');
      await waitFor(
        page,
        (drafted) =>
          !document.querySelector('.run-btn[aria-label="Stop generation"]') &&
          document.querySelector('.output-text')?.textContent !== drafted,
        drafted,
        'the rewrite',
      );
    }
    await waitFor(page, () => !document.querySelector('.output-pane .pulse'), null, 'the verdict');
    await assertNothingRaw(page);
    if (c.cut) assert.match(await shownText(page), /token limit/);
    if (c.inserted === null) {
      assert.equal(await insertEnabled(page), false);
      assert.match(await page.textContent('.insert-why'), /Not offered for insertion/);
      assert.match(await page.textContent('.output-text'), /onboarding fcop/);
      assert.equal(await threadBox(), before);
    } else {
      assert.equal(await insertEnabled(page), true);
      assert.equal(await insertAndRead(page), c.inserted);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('verdicts show the kind the model named, past its dress', async () => {
  const draft = 'OPTION:concise|Posting it now.\nOPTION:detailed|Posting today.\nOPTION:clarifying|All five?';
  for (const [verdict, kind] of [
    ['❌ OFF-TOPIC — talks about lunch', 'bad'],
    ['Verdict: **PARTIAL** — misses the date', 'warn'],
    ['The reply is PARTIAL — it skips step five', 'warn'],
    ['<think>Is it off-topic? No.</think>\n✅ On point — answers it\n\nMore notes.', 'good'],
    ['<reasoning>Looks ON-POINT.</reasoning>\nMỘT PHẦN — thiếu ngày đăng', 'warn'],
    ['Reasoning: the reply looks on point.\n\n**TEILWEISE** — das Datum fehlt', 'warn'],
    ['Lạc đề — nói về bữa trưa', 'bad'],
  ]) {
    const { page, errors } = await popupWith(reply(demoEvaluation()), reply(draft), reply(verdict));
    await page.click('button:has-text("Draft a reply")');
    await waitFor(page, () => document.querySelector('.verdict'), null, 'the verdict');
    const pill = await page.$eval('.verdict', (el) => ({ cls: el.className, text: el.textContent }));
    assert.match(pill.cls, new RegExp(kind), verdict);
    assert.doesNotMatch(pill.text, /\*\*|<think>|More notes|Verdict:/, verdict);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('content that is only reasoning ends like a reply with no text', async () => {
  const { page, errors } = await popupWith(
    reply(demoEvaluation()),
    reply('<think>\nThe user wants a reply. OPTION:concise|Maybe', 'length'),
  );
  await page.click('button:has-text("Draft a reply")');
  await waitFor(page, () => document.querySelector('.note'), null, 'the note');
  assert.match(await page.textContent('.note'), /token limit before any answer/);
  assert.equal(await insertEnabled(page), false);
  await assertNothingRaw(page);
  assert.deepEqual(errors, []);
  await page.close();
});
