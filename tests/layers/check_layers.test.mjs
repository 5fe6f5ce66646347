// scripts/check-layers itself: each form of a bad include fails with its file:line, on a small
// scratch tree that passes without it; the repository's own tree passes.
// Usage: node tests/layers/check_layers.test.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const k_repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const k_check = join(k_repo, 'scripts', 'check-layers');

// A tree that keeps every rule: two chat apps, a shared header, the shell, a lower module, the
// framework with a host, the platform.
const k_good = {
  'src/main.cpp': '#include "shell/lib.hpp"\n#include "web/web_host.hpp"\n',
  'src/base/text_utf8.hpp': '#pragma once\n',
  'src/shell/lib.hpp': '#pragma once\n#include "shell/dispatch.hpp"\n',
  'src/shell/dispatch.hpp': '#pragma once\n#include "base/command.hpp"\n',
  'src/base/command.hpp': '#pragma once\n#include <vector>\n',
  'src/shell/windows.hpp': '#pragma once\n#include "base/config.hpp"\n#include "conversations/chat_apps.hpp"\n',
  'src/shell/windows.cpp': '#include "shell/windows.hpp"\n#include "shell/lib.hpp"\n',
  'src/base/config.hpp': '#pragma once\n#include "base/text_utf8.hpp"\n',
  'src/conversations/chat_apps.hpp': '#pragma once\n#include "conversations/channel.hpp"\n',
  'src/conversations/chat_apps.cpp':
    '#include "conversations/chat_apps.hpp"\n#include "conversations/slack/slack_channel.hpp"\n' +
    '#include "conversations/whatsapp/whatsapp_channel.hpp"\n',
  'src/conversations/channel.hpp': '#pragma once\n#include "framework/json.hpp"\n#include "platform/ax.hpp"\n',
  'src/conversations/slack/slack_channel.hpp': '#pragma once\n#include "../channel.hpp"\n',
  'src/conversations/slack/slack_thread_full.hpp': '#pragma once\n#include "slack_channel.hpp"\n',
  'src/conversations/whatsapp/whatsapp_channel.hpp': '#pragma once\n#include "conversations/channel.hpp"\n',
  'src/conversations/whatsapp/whatsapp_parse.hpp': '#pragma once\n#include "./whatsapp_channel.hpp"\n',
  'src/llm/ai.cpp': '#include "base/command.hpp"\n#include "base/config.hpp"\n#include "conversations/channel.hpp"\n',
  'framework/include/framework/json.hpp': '#pragma once\n#include <string>\n',
  'framework/src/core.hpp': '#pragma once\n#include "framework/json.hpp"\n',
  'framework/src/app.cpp': '#include "core.hpp"\n',
  'framework/hosts/web/web_host.hpp': '#pragma once\n#include "framework/json.hpp"\n',
  'platform/include/platform/ax.hpp': '#pragma once\n',
  'platform/sim/model.hpp': '#pragma once\n#include "platform/ax.hpp"\n',
  'platform/sim/world.cpp': '#include "model.hpp"\n',
};

function check(tree) {
  const dir = mkdtempSync(join(tmpdir(), 'check-layers-'));
  try {
    for (const [path, text] of Object.entries(tree)) {
      mkdirSync(dirname(join(dir, path)), { recursive: true });
      writeFileSync(join(dir, path), text);
    }
    const run = spawnSync(process.execPath, [k_check, dir], { encoding: 'utf8', timeout: 60_000 });
    return { status: run.status, err: run.stderr };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the scratch tree keeps every rule', () => {
  const run = check(k_good);
  assert.equal(run.status, 0, run.err);
});

test('each bad form fails, naming the including file and line', () => {
  const wa = 'conversations/whatsapp/whatsapp_parse.hpp';
  // [what, files added or replaced, the file:line the message must name, a word of the reason]
  const cases = [
    [
      'an app climbs out and into another',
      { 'src/conversations/slack/a.cpp': `#include "../../${wa}"\n` },
      'src/conversations/slack/a.cpp:1',
      'whatsapp',
    ],
    [
      'a dot before the climb',
      { 'src/conversations/slack/a.cpp': '\n#include "./../whatsapp/whatsapp_parse.hpp"\n' },
      'src/conversations/slack/a.cpp:2',
      'whatsapp',
    ],
    [
      'a doubled slash',
      { 'src/conversations/slack/a.hpp': '#include "conversations//whatsapp/whatsapp_parse.hpp"\n' },
      'src/conversations/slack/a.hpp:1',
      'whatsapp',
    ],
    [
      'angle brackets',
      { 'src/conversations/whatsapp/b.cpp': '#include <conversations/slack/slack_channel.hpp>\n' },
      'src/conversations/whatsapp/b.cpp:1',
      'slack',
    ],
    [
      'a lower module climbs into the shell',
      { 'src/llm/ai.cpp': '#include "../shell/lib.hpp"\n' },
      'src/llm/ai.cpp:1',
      'shell/lib.hpp',
    ],
    [
      'a detour through the shell',
      { 'src/llm/ai.cpp': '#include "shell/../shell/lib.hpp"\n' },
      'src/llm/ai.cpp:1',
      'shell/lib.hpp',
    ],
    [
      'a lower folder climbs into one above',
      { 'src/base/config.hpp': '#pragma once\n#include "../conversations/chat_apps.hpp"\n' },
      'src/base/config.hpp:2',
      'src/conversations/',
    ],
    [
      'a shared header of a lower folder reaches one above',
      { 'src/conversations/channel.hpp': '#pragma once\n#include "llm/ai.hpp"\n', 'src/llm/ai.hpp': '#pragma once\n' },
      'src/conversations/channel.hpp:2',
      'src/llm/',
    ],
    [
      'the dispatcher from a lower module',
      { 'src/llm/ai.cpp': '#include "shell/dispatch.hpp"\n' },
      'src/llm/ai.cpp:1',
      'shell/dispatch.hpp',
    ],
    [
      'the start-up header through a shell header',
      {
        'src/shell/windows.hpp': '#pragma once\n#include "shell/lib.hpp"\n',
        'src/llm/ai.cpp': '#include "shell/windows.hpp"\n',
      },
      'src/llm/ai.cpp:1',
      'shell/lib.hpp',
    ],
    [
      'a shared header pulls an app in',
      { 'src/conversations/chat_cmds.hpp': '#pragma once\n#include "conversations/slack/slack_thread_full.hpp"\n' },
      'src/conversations/chat_cmds.hpp:2',
      'slack',
    ],
    [
      'an app reaches another through a shared header',
      { 'src/conversations/channel.hpp': '#pragma once\n#include "whatsapp/whatsapp_channel.hpp"\n' },
      'src/conversations/slack/slack_channel.hpp:2',
      'whatsapp',
    ],
    [
      'the framework includes src/',
      { 'framework/src/app.cpp': '#include "core.hpp"\n#include "base/config.hpp"\n' },
      'framework/src/app.cpp:2',
      'src/',
    ],
    [
      'a host climbs into src/',
      { 'framework/hosts/web/web_host.cpp': '#include "../../../src/base/text_utf8.hpp"\n' },
      'framework/hosts/web/web_host.cpp:1',
      'src/',
    ],
    [
      'the platform includes src/',
      { 'platform/sim/world.cpp': '#include "model.hpp"\n#include "conversations/channel.hpp"\n' },
      'platform/sim/world.cpp:2',
      'src/',
    ],
    [
      'the platform includes the framework',
      { 'platform/sim/model.hpp': '#pragma once\n#include "framework/json.hpp"\n' },
      'platform/sim/model.hpp:2',
      'framework/',
    ],
    ['a module picks a host', { 'src/llm/ai.cpp': '#include "web/web_host.hpp"\n' }, 'src/llm/ai.cpp:1', 'host'],
  ];
  for (const [what, files, at, word] of cases) {
    const run = check({ ...k_good, ...files });
    assert.equal(run.status, 1, `${what}: passed`);
    const line = run.err.split('\n').find((l) => l.startsWith(`${at}: `));
    assert.ok(line, `${what}: no line for ${at} in\n${run.err}`);
    assert.ok(line.includes(word), `${what}: ${line}`);
  }
});

test("the repository's tree passes", () => {
  const run = spawnSync(process.execPath, [k_check], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.status, 0, run.stderr);
});
