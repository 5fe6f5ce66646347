// End-to-end: the reminder engine in the web host with the control clock. A Slack conversation
// that mentions everyone is dwelt on, the analysis pass adds its task through the fake model
// server, at the set time "reminder-notify" arrives, and a click on the notice shows the
// reminders window; long unbroken words of a task and of a logged error wrap in the reminders and
// logs windows; an answer that cannot be read is said in the reminders window until a later pass
// reads its task. Usage: node tests/e2e/reminders.test.mjs build/morvik
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  control,
  gotoWindow,
  invokeFromPage,
  launchBrowser,
  mentioningSlackScene,
  remindersOnSettings,
  startFakeLlm,
  startMorvik,
  until,
  within,
} from './harness.mjs';
import { artefactDir, shot, sidewaysOverflow, windowPage } from './views.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const k_task = 'Review the onboarding copy';
const k_script = {
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['qwen'] }] },
    {
      method: 'POST',
      path: '/v1/chat/completions',
      replies: [
        { stream: { pieces: ['Sure:\n[{"task": "', k_task, '", "deadline": "after lunch", "from": "@Sara"}]'] } },
        { stream: { pieces: ['NONE'] } },
      ],
    },
  ],
};

let fake;
let app;
let browser;

// Stands in for the popup's notification listener: waits for "reminder-notify" and answers it
// with notify_reminder, as the interface does once onboarding is finished.
function answerNextNotice(page, label, token) {
  return page.evaluate(
    ({ label, token }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?window=${label}&token=${token}`);
        ws.onerror = () => reject(new Error('WebSocket error'));
        let payload;
        ws.onopen = () =>
          ws.send(
            JSON.stringify({ kind: 'invoke', id: 1, cmd: 'fw:event.listen', args: { event: 'reminder-notify' } }),
          );
        ws.onmessage = (ev) => {
          const frame = JSON.parse(ev.data);
          if (frame.kind === 'answer' && frame.id === 1) {
            if (!frame.ok) reject(new Error(frame.error));
            else window.__listening = true;
          } else if (frame.kind === 'event' && frame.event === 'reminder-notify' && payload === undefined) {
            payload = frame.payload;
            const args = { title: 'Reminders', body: `${payload.count} due today`, viewLabel: 'View' };
            ws.send(JSON.stringify({ kind: 'invoke', id: 2, cmd: 'notify_reminder', args }));
          } else if (frame.kind === 'answer' && frame.id === 2) {
            ws.close();
            resolve({ payload, answer: frame });
          }
        };
      }),
    { label, token },
  );
}

before(async () => {
  process.env.TZ = 'UTC';
  fake = await startFakeLlm(binary, k_script);
  app = await startMorvik(binary, [], { settings: remindersOnSettings(fake.url) });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await fake?.stop();
});

test('a dwelt conversation becomes a reminder announced at the set time', async () => {
  assert.equal((await control(app, 'POST', 'clock', { set: '2026-01-05T09:00:00+00:00' })).status, 200);
  assert.equal((await control(app, 'POST', 'scene', mentioningSlackScene())).status, 200);

  const edge = await control(app, 'POST', 'reminder-ticks', { count: 6 });
  assert.equal(edge.status, 200, JSON.stringify(edge.body));
  assert.equal(edge.body.buffered, 1);
  const pass = await control(app, 'POST', 'reminder-ticks', { count: 300 });
  assert.ok(pass.body.passes >= 1, JSON.stringify(pass.body));

  const page = await browser.context.newPage();
  await gotoWindow(page, app, 'main');
  const listed = await invokeFromPage(page, 'main', app.token, [{ id: 1, cmd: 'list_reminders', args: {} }]);
  const items = listed.find((f) => f.kind === 'answer' && f.id === 1).value;
  assert.equal(items.length, 1);
  assert.equal(items[0].description, k_task);
  assert.equal(items[0].source, 'slack:design');
  assert.equal(items[0].assigner, 'Sara');

  const notice = answerNextNotice(page, 'main', app.token);
  await page.waitForFunction(() => window.__listening === true);
  assert.equal((await control(app, 'POST', 'clock', { set: '2026-01-05T17:30:05+00:00' })).status, 200);
  const { payload, answer } = await within(10_000, 'reminder-notify', notice);
  assert.deepEqual(payload, { count: 1 });
  assert.equal(answer.ok, true, JSON.stringify(answer));

  const shown = await control(app, 'GET', 'notifications');
  assert.equal(shown.body.length, 1, JSON.stringify(shown.body));
  assert.equal((await control(app, 'POST', 'notification', { id: shown.body[0].id, action: 'click' })).status, 200);
  await within(
    10_000,
    'the reminders window',
    (async () => {
      for (;;) {
        const windows = await control(app, 'GET', 'windows');
        if (windows.body.reminder?.visible) return;
        await new Promise((r) => setTimeout(r, 50));
      }
    })(),
  );
  await page.close();
});

test('started after the notice time with an item due, the notice waits for the popup page', async () => {
  const now = Math.floor(Date.now() / 1000);
  const item = (id, description, over = {}) => ({
    id,
    description,
    source: 'slack:#a',
    assigner: '',
    deadline: '',
    detectedAt: now - 3600,
    status: 'pending',
    deferredCount: 0,
    ...over,
  });
  // The second item is expired: its removal shows that the first evaluation has run.
  const late = await startMorvik(binary, [], {
    settings: {
      'config.json': {
        version: 2,
        onboarded: true,
        endpoint: fake.url,
        model: 'qwen',
        reminder: { enabled: true, time: '00:00' },
      },
      'action_items.json': [item(1, 'Send the Q3 numbers'), item(2, 'Old one', { deferredCount: 3 })],
    },
  });
  const notifyFile = join(late.settingsDir, 'reminder_notify.json');
  try {
    await until(
      10_000,
      'the first evaluation',
      () => !readFileSync(join(late.settingsDir, 'action_items.json'), 'utf8').includes('Old one'),
    );
    // No page listened: no notice, nothing remembered.
    assert.deepEqual((await control(late, 'GET', 'notifications')).body, []);
    assert.equal(existsSync(notifyFile), false);

    const page = await browser.context.newPage();
    await gotoWindow(page, late, 'main');
    const shown = await until(10_000, 'the notification', async () => {
      const list = (await control(late, 'GET', 'notifications')).body;
      return list.length > 0 && list;
    });
    const today = Math.floor(Date.now() / 86_400_000) + 719_163; // days from 1 January of year 1, which is day 1
    await until(5_000, 'the remembered day', () => existsSync(notifyFile));
    assert.equal(readFileSync(notifyFile, 'utf8'), `{\n  "lastFiredDay": ${today}\n}`);
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.equal(shown[0].action, 'View');
    assert.equal((await control(late, 'GET', 'notifications')).body.length, 1);
    await page.close();
  } finally {
    await late.stop();
  }
});

test('the wall clock alone passing the set time is seen at its next reading', async () => {
  const k_reread_s = 2;
  const sleeper = await startMorvik(binary, [], {
    settings: {
      'config.json': {
        version: 2,
        onboarded: true,
        endpoint: fake.url,
        model: 'qwen',
        reminder: { enabled: true, time: '17:30' },
      },
      'action_items.json': [
        {
          id: 1,
          description: 'Send the Q3 numbers',
          source: 'slack:#a',
          assigner: '',
          deadline: '',
          detectedAt: Math.floor(Date.now() / 1000) - 3600,
          status: 'pending',
          deferredCount: 0,
        },
      ],
    },
  });
  try {
    // The lid closes at 17:00: the scheduler plans a sleep toward 17:30.
    const shut = await control(sleeper, 'POST', 'clock', { set: '2026-01-05T17:00:00+00:00' });
    assert.equal(shut.status, 200);
    const reread = await control(sleeper, 'POST', 'notify-reread', { seconds: k_reread_s });
    assert.deepEqual(reread.body, { seconds: k_reread_s });
    const page = await browser.context.newPage();
    await gotoWindow(page, sleeper, 'main');
    const notice = answerNextNotice(page, 'main', sleeper.token);
    await page.waitForFunction(() => window.__listening === true);
    assert.deepEqual((await control(sleeper, 'GET', 'notifications')).body, []);

    // It opens at 18:30: only the wall clock moved, and nothing wakes the scheduler.
    const opened = await control(sleeper, 'POST', 'clock', {
      set: '2026-01-05T18:30:00+00:00',
      wake: false,
    });
    assert.equal(opened.status, 200, JSON.stringify(opened.body));
    const jumpedAt = Date.now();
    const { payload, answer } = await within(10_000, 'reminder-notify', notice);
    const took = Date.now() - jumpedAt;
    assert.deepEqual(payload, { count: 1 });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.ok(took < k_reread_s * 1000 + 2_000, `the notice came ${took} ms after the clock moved`);

    // The notice is the one of the day the clock moved to.
    const day = Date.UTC(2026, 0, 5) / 86_400_000 + 719_163;
    const notifyFile = join(sleeper.settingsDir, 'reminder_notify.json');
    await until(5_000, 'the remembered day', () => existsSync(notifyFile));
    assert.equal(readFileSync(notifyFile, 'utf8'), `{\n  "lastFiredDay": ${day}\n}`);
    assert.equal((await control(sleeper, 'GET', 'notifications')).body.length, 1);
    await page.close();
  } finally {
    await sleeper.stop();
  }
});

// A detection the server answers only after a while, with a task: what a stopped detection must
// not store.
const k_late_task = {
  routes: [
    { method: 'GET', path: '/v1/models', replies: [{ models: ['qwen'] }] },
    {
      method: 'POST',
      path: '/v1/chat/completions',
      replies: [
        { headerDelayMs: 20_000, stream: { pieces: [`[{"task": "${k_task}", "deadline": "", "from": "@Sara"}]`] } },
      ],
    },
  ],
};

// Starts Morvik with reminders on against `server`, and its analysis pass on the mentioning Slack
// conversation; resolves once the detection request waits on the server, with the pass's
// control request still open.
async function detectionInFlight(server) {
  const running = await startMorvik(binary, [], { settings: remindersOnSettings(server.url) });
  assert.equal((await control(running, 'POST', 'clock', { set: '2026-01-05T09:00:00+00:00' })).status, 200);
  assert.equal((await control(running, 'POST', 'scene', mentioningSlackScene())).status, 200);
  assert.equal((await control(running, 'POST', 'reminder-ticks', { count: 6 })).body.buffered, 1);
  const pass = control(running, 'POST', 'reminder-ticks', { count: 300 }).catch((e) => ({ error: String(e) }));
  const log = await until(20_000, 'the detection request', async () => {
    const l = await server.log();
    return l.requests.some((r) => r.target === '/v1/chat/completions') && l;
  });
  const connection = log.requests.find((r) => r.target === '/v1/chat/completions').connection;
  return { running, pass, connection };
}

const itemsOf = (dir) => {
  const file = join(dir, 'action_items.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : [];
};

test('turning reminders off closes the detection in flight and stores nothing it found', async () => {
  const server = await startFakeLlm(binary, k_late_task);
  const { running, pass, connection } = await detectionInFlight(server);
  try {
    const page = await browser.context.newPage();
    await gotoWindow(page, running, 'main');
    const [loaded] = (
      await invokeFromPage(page, 'settings', running.token, [{ id: 1, cmd: 'load_config', args: {} }])
    ).filter((f) => f.kind === 'answer');
    const off = { ...loaded.value, reminder: { ...loaded.value.reminder, enabled: false } };
    const [saved] = (
      await invokeFromPage(page, 'settings', running.token, [{ id: 2, cmd: 'save_config', args: { config: off } }])
    ).filter((f) => f.kind === 'answer');
    assert.equal(saved.ok, true, saved.error);
    await until(5_000, 'the detection connection closed', async () => (await server.log()).closes.includes(connection));
    assert.equal((await within(10_000, 'the pass to end', pass)).status, 200);
    assert.deepEqual(itemsOf(running.settingsDir), []);
    assert.doesNotMatch(running.stderr(), /AI backend error/);
    await page.close();
  } finally {
    await running.stop();
    await server.stop();
  }
});

test('a quit during a detection ends it as stopped, not as a backend error', async () => {
  const server = await startFakeLlm(binary, k_late_task);
  const { running, connection } = await detectionInFlight(server);
  try {
    process.kill(running.pid, 'SIGTERM');
    assert.deepEqual(await within(10_000, 'the quit', running.exited), { code: 0, signal: null });
    assert.ok((await server.log()).closes.includes(connection));
    // Where the tree lies decides whether the login entry is written; that line is not the quit's.
    const quitLines = running.stderr().replace(/^.*launch-at-login setup failed.*\n?/gm, '');
    assert.doesNotMatch(quitLines, /AI backend error|WARN/);
    assert.deepEqual(itemsOf(running.settingsDir), []);
  } finally {
    await running.stop();
    await server.stop();
  }
});

test('long words of a found task and a server error wrap in the reminders and logs', async () => {
  // A link whose last 140 characters hold no break opportunity, in the task and its assigner,
  // and in the server's error message, which the logged warning repeats.
  const token = 'a1B2c3D4e5'.repeat(14);
  const task = {
    task: `Send the copy from https://files.example.com/share/${token}`,
    deadline: 'after lunch',
    from: `@Sara${token}`,
  };
  const server = await startFakeLlm(binary, {
    routes: [
      { method: 'GET', path: '/v1/models', replies: [{ models: ['qwen'] }] },
      {
        method: 'POST',
        path: '/v1/chat/completions',
        replies: [
          { status: 404, json: { error: { message: `model qwen not found in ${token}` } } },
          { stream: { pieces: [JSON.stringify([task])] } },
        ],
      },
    ],
  });
  const running = await startMorvik(binary, [], { settings: remindersOnSettings(server.url) });
  try {
    const clock = { set: '2026-01-05T09:00:00+00:00' };
    assert.equal((await control(running, 'POST', 'clock', clock)).status, 200);
    assert.equal((await control(running, 'POST', 'scene', mentioningSlackScene())).status, 200);
    assert.equal((await control(running, 'POST', 'reminder-ticks', { count: 6 })).body.buffered, 1);
    // The first pass meets the error; the next one asks again and gets the task.
    for (let pass = 0; pass < 2; ++pass) {
      assert.equal((await control(running, 'POST', 'reminder-ticks', { count: 300 })).status, 200);
    }
    const stored = itemsOf(running.settingsDir);
    assert.equal(stored.length, 1, JSON.stringify(stored));

    const shots = artefactDir(binary);
    const reminder = await windowPage(browser, running, 'reminder', '.reminder-list');
    await reminder.page.locator('.reminder-desc', { hasText: token }).waitFor({ timeout: 10_000 });
    const rows = '.reminder, .reminder-row, .reminder-open';
    assert.deepEqual(await sidewaysOverflow(reminder.page, rows, token, '.reminder-open'), []);
    await shot(reminder.page, shots, 'reminders-detected-long-word');
    const logs = await windowPage(browser, running, 'logs', '.logs-toolbar');
    const warning = logs.page.locator('.logs-line.logs-warn', { hasText: token }).first();
    await warning.waitFor({ timeout: 10_000 });
    const lines = '.logs, .logs-list, .logs-line';
    assert.deepEqual(await sidewaysOverflow(logs.page, lines, token, '.logs-list'), []);
    await shot(logs.page, shots, 'logs-long-word');
    for (const p of [reminder, logs]) {
      assert.deepEqual(p.errors, []);
      await p.page.close();
    }
  } finally {
    await running.stop();
    await server.stop();
  }
});

test('an answer that cannot be read is said in the window until a later pass reads the task', async () => {
  const server = await startFakeLlm(binary, {
    routes: [
      { method: 'GET', path: '/v1/models', replies: [{ models: ['qwen'] }] },
      {
        method: 'POST',
        path: '/v1/chat/completions',
        replies: [
          // A comma lost between two keys: not even near-JSON.
          { stream: { pieces: ['[{"task": "', k_task, '" "deadline": "after lunch"}]'] } },
          {
            stream: { pieces: ['<thinking>[maybe]</thinking>[{"Task": "', k_task, '", "deadline": "after lunch",},]'] },
          },
          { stream: { pieces: ['NONE'] } },
        ],
      },
    ],
  });
  const running = await startMorvik(binary, [], { settings: remindersOnSettings(server.url) });
  try {
    assert.equal((await control(running, 'POST', 'clock', { set: '2026-01-05T09:00:00+00:00' })).status, 200);
    assert.equal((await control(running, 'POST', 'scene', mentioningSlackScene())).status, 200);
    assert.equal((await control(running, 'POST', 'reminder-ticks', { count: 6 })).body.buffered, 1);
    assert.equal((await control(running, 'POST', 'reminder-ticks', { count: 300 })).status, 200);
    assert.deepEqual(itemsOf(running.settingsDir), []);

    const reminder = await windowPage(browser, running, 'reminder', '.reminder-list');
    const note = reminder.page.locator('.reminder-check');
    await note.waitFor({ timeout: 10_000 });
    assert.equal(
      await note.textContent(),
      "⚠️ The last check for new tasks (Slack · design) could not be read. The model's answer was not a task list in the form asked for. It will be asked again shortly.",
    );
    await shot(reminder.page, artefactDir(binary), 'reminders-check-unreadable');

    // The next pass asks again and reads the task; the note goes.
    assert.equal((await control(running, 'POST', 'reminder-ticks', { count: 300 })).status, 200);
    await reminder.page.locator('.reminder-desc', { hasText: k_task }).waitFor({ timeout: 10_000 });
    await until(10_000, 'the note gone', async () => (await note.count()) === 0);
    assert.equal(itemsOf(running.settingsDir).length, 1);
    assert.deepEqual(reminder.errors, []);
    await shot(reminder.page, artefactDir(binary), 'reminders-check-read-again');
    await reminder.page.close();
  } finally {
    await running.stop();
    await server.stop();
  }
});
