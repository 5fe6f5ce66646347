// End-to-end: a first start lands in the onboarding wizard, and finishing it against the fake
// model server stores the settings and hands the main window to the popup.
// Usage: node tests/e2e/onboarding.test.mjs build/morvik (fake-llm is taken from the same folder).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { control, k_popup_hotkey, launchBrowser, startFakeLlm, startMorvik } from './harness.mjs';
import { artefactDir, k_wait_ms, readSettingsFile, shot, windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_script = {
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['llama', 'qwen'] }] },
    {
      method: 'POST',
      path: '/v1/chat/completions',
      replies: [
        {
          stream: {
            pieces: ['Core question: when do ', 'the venue numbers land\n', 'HEALTH:good|on track'],
            style: 'full',
          },
        },
      ],
    },
  ],
};
// Slack in front with an open thread.
const k_demo = JSON.parse(readFileSync(fileURLToPath(new URL('../../demo/desktop.json', import.meta.url)), 'utf8'));
const k_untrusted = { format: 'simdesk/1', trusted: false };
const k_trusted = { format: 'simdesk/1', trusted: true };

let fake;
let app;
let browser;
let shots;

before(async () => {
  shots = artefactDir(binary);
  fake = await startFakeLlm(binary, k_script);
  app = await startMorvik(binary);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
});

const button = (page, name) => page.getByRole('button', { name, exact: true });
const currentStep = (page) => page.locator('.onboard-rail-step[aria-current="step"]').textContent();
async function stepIs(page, text) {
  await page.waitForFunction(
    (t) => document.querySelector('.onboard-rail-step[aria-current="step"]')?.textContent === t,
    text,
    { timeout: k_wait_ms },
  );
}

test('a first start shows the main window with the wizard at its first step', async () => {
  const { body: windows } = await control(app, 'GET', 'windows');
  assert.equal(windows.main.visible, true);
  assert.equal(readSettingsFile(app, 'config.json'), undefined);

  const { page, errors } = await windowPage(browser, app, 'main', '.onboard-layout');
  assert.equal(await currentStep(page), '1Welcome');
  const disabled = await page.locator('.onboard-rail-step').evaluateAll((b) => b.map((x) => x.disabled));
  assert.deepEqual(disabled, [false, true, true, true, true]);
  assert.ok(await page.getByText('⌨️ Press ⌃⌥Space anytime to activate').isVisible());

  // Every step in both system appearances; the permission step while the permission is missing.
  assert.equal((await control(app, 'POST', 'scene', k_untrusted)).status, 200);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.reload();
    await page.waitForSelector('.onboard-layout');
    await shot(page, shots, `onboarding-1-welcome-${scheme}`);
    await button(page, 'Next →').click();
    await shot(page, shots, `onboarding-2-install-${scheme}`);
    await button(page, 'Next →').click();
    await page.locator('.model-guide-toggle').click();
    await shot(page, shots, `onboarding-3-connect-${scheme}`);
    await button(page, 'Next →').click();
    await page.waitForSelector('.warning-modal');
    await shot(page, shots, `onboarding-3-untested-${scheme}`);
    await button(page, 'Continue anyway').click();
    await page.waitForSelector('.onboard-permission-status');
    await shot(page, shots, `onboarding-4-permission-${scheme}`);
    await button(page, 'Skip, do this later').click();
    await page.getByRole('switch').check();
    await shot(page, shots, `onboarding-5-reminder-${scheme}`);
  }
  assert.equal((await control(app, 'POST', 'scene', k_trusted)).status, 200);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a Finish that the save refuses shows the reason over the wizard and stores nothing', async () => {
  const { page, errors } = await windowPage(browser, app, 'main', '.onboard-layout');
  await button(page, 'Next →').click();
  await button(page, 'Next →').click();
  await page.locator('.ai-connection input[type="text"]').first().fill('http://127.0.0.2:1234');
  await button(page, 'Next →').click();
  await button(page, 'Continue anyway').click();
  await page.getByText('Permission granted ✓').waitFor({ timeout: k_wait_ms });
  await stepIs(page, '5Reminders');
  await button(page, 'Finish').click();
  const error = page.locator('.settings-err');
  await error.waitFor({ timeout: k_wait_ms });
  assert.equal(await error.textContent(), 'endpoint must be localhost: http://127.0.0.2:1234');
  assert.ok(await error.isVisible());
  assert.equal(await currentStep(page), '5Reminders');
  assert.equal(readSettingsFile(app, 'config.json'), undefined);
  await shot(page, shots, 'onboarding-finish-refused-light');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the wizard reads Vietnamese when the settings say so', async () => {
  mkdirSync(app.settingsDir, { recursive: true });
  const file = join(app.settingsDir, 'config.json');
  writeFileSync(file, JSON.stringify({ version: 2, language: 'vi', theme: 'dark' }));
  try {
    const { page } = await windowPage(browser, app, 'main', '.onboard-layout');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    const next = page.locator('.onboard-actions button').last();
    await next.click();
    await next.click();
    await shot(page, shots, 'onboarding-3-connect-dark-vi');
    await page.close();
  } finally {
    rmSync(file, { force: true });
  }
});

test('finishing the wizard against the fake server stores onboarded; the next hotkey shows the popup, which streams an evaluation', async () => {
  const { page, errors } = await windowPage(browser, app, 'main', '.onboard-layout');
  await button(page, 'Next →').click();
  await button(page, 'Next →').click();
  await page.locator('.ai-connection input[type="text"]').first().fill(fake.url);
  await button(page, 'Test Connection').click();
  await page.getByText('● Connected').waitFor({ timeout: k_wait_ms });
  assert.equal(await page.locator('.ai-connection select').nth(1).inputValue(), 'llama');
  await button(page, 'Next →').click();
  // The simulated desktop grants the permission: the step shows it and moves on by itself.
  await page.getByText('Permission granted ✓').waitFor({ timeout: k_wait_ms });
  await stepIs(page, '5Reminders');
  await page.getByRole('switch').check();
  await button(page, '6:00 PM').click();
  await button(page, 'Finish').click();
  await page.waitForSelector('.onboard-layout', { state: 'detached', timeout: k_wait_ms });

  const stored = readSettingsFile(app, 'config.json');
  assert.equal(stored.onboarded, true);
  assert.equal(stored.endpoint, fake.url);
  assert.equal(stored.model, 'llama');
  assert.deepEqual(stored.reminder, { enabled: true, time: '18:00' });

  assert.equal((await control(app, 'POST', 'scene', k_demo)).status, 200);
  // The popup is still up and focused from the first start, so the first press hides it.
  const press = () => control(app, 'POST', 'hotkey', k_popup_hotkey);
  assert.deepEqual((await press()).body, { delivered: true });
  assert.equal((await control(app, 'GET', 'windows')).body.main.visible, false);
  assert.deepEqual((await press()).body, { delivered: true });
  assert.equal((await control(app, 'GET', 'windows')).body.main.visible, true);
  await page.getByText('when do the venue numbers land').waitFor({ timeout: k_wait_ms });
  assert.equal(await page.locator('.onboard-layout').count(), 0);
  assert.equal(await page.locator('.popup').count(), 1);
  await shot(page, shots, 'popup-after-onboarding-light');
  assert.deepEqual(errors, []);
  await page.close();
});
