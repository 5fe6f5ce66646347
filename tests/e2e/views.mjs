// Helpers for the browser tests of the views: window pages at their window's size, the settings
// folder, and screenshots kept as test artefacts.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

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
  const res = await page.goto(app.urls.get(label));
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
