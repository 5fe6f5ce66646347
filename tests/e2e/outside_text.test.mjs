// End-to-end: a right-to-left override in outside text (a Slack window title, a message's
// author, an action item's fields) stays inside its own value: the app's own words around it
// keep their order on screen, and the value itself is shown unchanged.
// Usage: node tests/e2e/outside_text.test.mjs build/morvik
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  control,
  demoEvaluation,
  k_popup_hotkey,
  launchBrowser,
  mentioningSlackScene,
  startFakeLlm,
  startMorvik,
} from './harness.mjs';
import { windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_wait_ms = 30_000;
const k_rlo = '\u202E';
const k_title = `pay${k_rlo}-review - Acme Studio - Slack`;
const k_author = `${k_rlo}Sara`;
const k_now = Math.floor(Date.now() / 1000);
const k_item = {
  id: 1,
  description: `send the ${k_rlo}invoice`,
  source: `slack:#pay${k_rlo}-review`,
  assigner: `${k_rlo}Linh`,
  deadline: `${k_rlo}today 5pm`,
  detectedAt: k_now - 3600,
  status: 'pending',
  deferredCount: 0,
};

let fake;
let app;
let browser;

before(async () => {
  fake = await startFakeLlm(binary, {
    routes: [
      { method: 'GET', path: '/v1/models', replies: [{ models: ['llama'] }] },
      {
        method: 'POST',
        path: '/v1/chat/completions',
        replies: [{ stream: { pieces: [demoEvaluation()], style: 'full' } }],
      },
    ],
  });
  const config = { version: 2, onboarded: true, endpoint: fake.url, model: 'llama', theme: 'light', language: 'en' };
  app = await startMorvik(binary, [], { settings: { 'config.json': config, 'action_items.json': [k_item] } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
});

// Where `selector`'s text sits on screen, in the order of the page: each character of the app's
// own words (outside any <bdi>) and each isolated value as one box. Answers the neighbours that
// stand the wrong way round on one line, and the isolated values' texts.
function layoutOrder(page, selector) {
  return page.locator(selector).evaluate((root) => {
    const boxes = [];
    const values = [];
    const walk = (node) => {
      for (const child of node.childNodes) {
        if (child.nodeName === 'BDI') {
          const r = child.getBoundingClientRect();
          boxes.push({ what: child.textContent, left: r.left, right: r.right, top: r.top });
          values.push(child.textContent);
        } else if (child.nodeType === Node.TEXT_NODE) {
          let at = 0;
          for (const ch of child.data) {
            const range = document.createRange();
            range.setStart(child, at);
            range.setEnd(child, at + ch.length);
            at += ch.length;
            if (/^[\s\uFE0F]$/u.test(ch)) continue;
            const r = range.getBoundingClientRect();
            boxes.push({ what: ch, left: r.left, right: r.right, top: r.top });
          }
        } else if (child.nodeType === Node.ELEMENT_NODE) {
          walk(child);
        }
      }
    };
    walk(root);
    const reversed = [];
    for (let i = 1; i < boxes.length; i++) {
      const [a, b] = [boxes[i - 1], boxes[i]];
      if (Math.abs(a.top - b.top) < 2 && b.left < a.right - 0.5) reversed.push(`${a.what} | ${b.what}`);
    }
    return { reversed, values, text: root.textContent };
  });
}

test("a title and an author with an override leave the popup's own words in order", async () => {
  const scene = mentioningSlackScene();
  const win = scene.apps[0].windows[0];
  win.title = k_title;
  for (const row of win.children[0].children) if (row.with?.author === 'Sara') row.with.author = k_author;
  assert.equal((await control(app, 'POST', 'scene', scene)).status, 200);
  const { page, errors } = await windowPage(browser, app, 'main', '.scope-line');
  assert.equal((await control(app, 'POST', 'hotkey', k_popup_hotkey)).status, 200);

  await page.locator('.scope-meta').waitFor({ timeout: k_wait_ms });
  const scope = await layoutOrder(page, '.scope-text');
  assert.deepEqual(scope.reversed, [], scope.text);
  assert.deepEqual(scope.values, [`pay${k_rlo}-review`]);
  assert.match(scope.text, /^📌 pay\u202E-review · \w+ · \d+ msgs$/u);

  // Once the evaluation has ended, the participants row names the author as the conversation
  // has it.
  await page.locator('.health-badge').waitFor({ timeout: k_wait_ms });
  const row = await layoutOrder(page, '.analysis-grid .row-value >> nth=0');
  assert.deepEqual(row.reversed, [], row.text);
  assert.ok(row.values.includes(k_author), JSON.stringify(row.values));
  assert.deepEqual(errors, []);
  await page.close();
});

test("an item's assigner, description, deadline and source leave the reminder row's own words in order", async () => {
  const { page, errors } = await windowPage(browser, app, 'reminder', '.reminder-desc');
  const desc = await layoutOrder(page, '.reminder-desc');
  assert.deepEqual(desc.reversed, [], desc.text);
  assert.equal(desc.text, `⚠️ @${k_item.assigner}: “${k_item.description}”`);
  assert.deepEqual(desc.values, [k_item.assigner, k_item.description]);
  const meta = await layoutOrder(page, '.reminder-meta');
  assert.deepEqual(meta.reversed, [], meta.text);
  assert.deepEqual(meta.values.slice(0, 2), [k_item.deadline, k_item.source]);
  assert.deepEqual(errors, []);
  await page.close();
});
