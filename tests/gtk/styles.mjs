// How the views are drawn, read the same way in the desktop host's pages and in chromium under
// the web host, so the smoke test can compare the two.
import { gotoWindow, invokeFromPage, launchBrowser, startMorvik } from '../e2e/harness.mjs';
import { k_window_sizes } from '../e2e/views.mjs';

export const k_config = { version: 2, onboarded: true, theme: 'light', language: 'en' };
export const k_themes = ['light', 'dark'];
// Each view's root, and the parts whose look is compared.
export const k_views = {
  main: { root: '.popup', parts: ['.draft-btn'] },
  settings: { root: 'main.settings', parts: ['.settings section h2.settings-label'] },
  reminder: { root: 'main.reminder', parts: ['.reminder h1'] },
  logs: { root: 'main.logs', parts: ['.logs-search'] },
};
// The palette's colours (styles.css) each root is painted with, per theme.
const k_palette = {
  light: { canvas: 'rgb(233, 236, 242)', surface: 'rgb(255, 255, 255)', accent: 'rgb(91, 95, 237)' },
  dark: { canvas: 'rgb(22, 22, 24)', surface: 'rgb(28, 28, 30)', accent: 'rgb(91, 95, 237)' },
};
const k_root_colour = { main: 'surface', settings: 'canvas', reminder: 'surface', logs: 'canvas' };

export const rootColour = (label, theme) => k_palette[theme][k_root_colour[label]];
export const paletteColour = (name, theme) => k_palette[theme][name];

// Runs in the page: waits until the view is drawn in `theme`, then reads the number of style
// rules, the palette's canvas and the computed look of the root and the parts.
async function probe({ root, parts, theme, deadline }) {
  const selectors = [root, ...parts];
  const end = Date.now() + deadline;
  while (document.documentElement.dataset.theme !== theme || !selectors.every((s) => document.querySelector(s))) {
    if (Date.now() > end) {
      const missing = selectors.filter((s) => !document.querySelector(s));
      return { error: `theme ${document.documentElement.dataset.theme}, missing ${missing.join(' ')}` };
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const props = ['fontSize', 'fontWeight', 'color', 'backgroundColor', 'borderTopLeftRadius', 'borderTopWidth'];
  props.push('paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft');
  const look = (s) => {
    const cs = getComputedStyle(document.querySelector(s));
    return Object.fromEntries(props.map((p) => [p, cs[p]]));
  };
  let rules = 0;
  for (const sheet of document.styleSheets) rules += sheet.cssRules.length;
  const canvas = getComputedStyle(document.documentElement).getPropertyValue('--canvas').trim();
  return { rules, canvas, looks: Object.fromEntries(selectors.map((s) => [s, look(s)])) };
}

// The probe as a script expression for the page of `label`, on one line (the probe's lines
// all end in a semicolon or a brace).
export const probeScript = (label, theme, deadline) =>
  `(${String(probe).replace(/\n\s*/g, ' ')})(${JSON.stringify({ ...k_views[label], theme, deadline })})`;

// The same views in chromium under the web host, for every theme: {theme: {label: probe}}.
export async function chromiumLooks(binary, deadline) {
  const app = await startMorvik(binary, [], { settings: { 'config.json': k_config } });
  const browser = await launchBrowser();
  try {
    const pages = {};
    for (const label of app.urls.keys()) {
      pages[label] = await browser.context.newPage();
      await pages[label].setViewportSize(k_window_sizes[label]);
      await gotoWindow(pages[label], app, label);
    }
    const looks = {};
    for (const theme of k_themes) {
      if (theme !== k_config.theme) {
        const call = async (id, cmd, args) => {
          const frames = await invokeFromPage(pages.settings, 'settings', app.token, [{ id, cmd, args }]);
          const answer = frames.find((f) => f.kind === 'answer');
          if (!answer?.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
          return answer.value;
        };
        await call(2, 'save_config', { config: { ...(await call(1, 'load_config', {})), theme } });
        for (const page of Object.values(pages)) await page.reload();
      }
      looks[theme] = {};
      for (const [label, page] of Object.entries(pages))
        looks[theme][label] = await page.evaluate(probeScript(label, theme, deadline));
    }
    return looks;
  } finally {
    await browser.close();
    await app.stop();
  }
}
