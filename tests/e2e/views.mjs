// Helpers for the browser tests of the views: window pages at their window's size, the settings
// folder, and screenshots kept as test artefacts.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { gotoWindow } from './harness.mjs';

export const k_window_sizes = {
  main: { width: 640, height: 620 },
  settings: { width: 620, height: 620 },
  reminder: { width: 420, height: 560 },
  logs: { width: 700, height: 560 },
};
export const k_wait_ms = 15_000;

// Opens the page of a window at that window's size and waits until the view has drawn something.
export async function windowPage(browser, app, label, readySelector) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setViewportSize(k_window_sizes[label]);
  const res = await gotoWindow(page, app, label);
  assert.equal(res.status(), 200);
  if (readySelector) await page.waitForSelector(readySelector, { timeout: k_wait_ms });
  return { page, errors };
}

// Screenshots go beside the binary (a git-ignored build folder), one file per view and variant.
export function artefactDir(binary) {
  const dir = join(dirname(binary), 'e2e-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function shot(page, dir, name) {
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
}

export function readSettingsFile(app, name) {
  const file = join(app.settingsDir, name);
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : undefined;
}

// What scrolls sideways in `page`: the document, and each element matching `areas` whose content
// is wider than it; and each line of a text holding `word` that reaches past the left or right
// edge of its closest ancestor matching `bounds` (the window without one). Empty when nothing does.
export function sidewaysOverflow(page, areas, word, bounds = null) {
  return page.evaluate(
    ({ areas, word, bounds }) => {
      const found = [];
      const boxes = [document.documentElement, document.body, ...document.querySelectorAll(areas)];
      for (const el of boxes) {
        if (el.scrollWidth <= el.clientWidth) continue;
        found.push(`${el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`);
      }
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      let holding = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.data.includes(word)) continue;
        // Text only a screen reader reads is clipped to nothing on screen.
        if (node.parentElement.closest('.sr-only')) continue;
        holding += 1;
        const box = bounds ? node.parentElement.closest(bounds)?.getBoundingClientRect() : null;
        const [left, right] = box ? [box.left, box.right] : [0, innerWidth];
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (r.left >= left - 0.5 && r.right <= right + 0.5) continue;
          const line = `a line of "${node.data.slice(0, 40)}…" spans ${r.left}..${r.right}`;
          found.push(`${line}, past ${left}..${right}`);
        }
      }
      if (holding === 0) found.push(`no text holds ${word}`);
      return found;
    },
    { areas, word, bounds },
  );
}

// Saves the settings record from `page` (a settings window's page) as load_config answers it with
// `patch` laid over it; resolves with the save's answer frame.
export function saveConfigFrom(page, patch) {
  return page.evaluate(async (patch) => {
    const ws = new WebSocket(`ws://${location.host}/ipc${location.search}`);
    await new Promise((r) => (ws.onopen = r));
    const ask = (id, cmd, args) =>
      new Promise((resolve) => {
        ws.onmessage = (ev) => {
          const f = JSON.parse(ev.data);
          if (f.kind === 'answer' && f.id === id) resolve(f);
        };
        ws.send(JSON.stringify({ kind: 'invoke', id, cmd, args }));
      });
    const loaded = await ask(1, 'load_config', {});
    const answer = await ask(2, 'save_config', { config: { ...loaded.value, ...patch } });
    ws.close();
    return answer;
  }, patch);
}
