// A screen reader that writes what it speaks: Orca on this run's accessibility bus, talking to a
// speech server of its own whose one output module appends each spoken line to a file, with the
// language it was spoken in. tests/gtk/orca.mjs drives it.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { k_wait_ms, processTree } from './host.mjs';
import { k_skipped, namespacePrefix, userOrcaRuns } from './orca_alone.mjs';

// An utterance starts with this mark and its language; what follows, up to the next mark, is
// what was said (a line may hold a line break of its own).
const k_mark = '@@';

// Waits for `done()` to hold, with a deadline; `what` names it in the failure, `seen()` says
// what there was instead.
async function until(what, done, seen = () => '', ms = k_wait_ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (done()) return;
    if (Date.now() > deadline) throw new Error(`waited ${ms} ms for ${what}${seen()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// `command` started by this test, and ended by its own pid. Given a `prefix` (a process
// namespace of its own), the command is the prefix's child, and is what `stop` ends.
function started(command, args, env, prefix = []) {
  const line = [...prefix, command, ...args];
  const proc = spawn(line[0], line.slice(1), {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let errors = '';
  proc.stderr.on('data', (d) => {
    // Bounded: a screen reader under test may write a great deal.
    errors = (errors + d).slice(-20_000);
  });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const signal = (name) => {
    const inner = prefix.length ? processTree(proc.pid)[1]?.pid : undefined;
    try {
      if (inner) process.kill(inner, name);
      else proc.kill(name);
    } catch {
      // It ended meanwhile.
    }
  };
  return {
    proc,
    errors: () => errors,
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) {
        signal('SIGTERM');
        const ended = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(r, 5_000, false))]);
        if (!ended) {
          signal('SIGKILL');
          // The prefix ends with its command; killed, it takes the command along.
          if (prefix.length) proc.kill('SIGKILL');
          await exited;
        }
      }
    },
  };
}

export async function startOrca() {
  const dir = mkdtempSync(path.join(tmpdir(), 'morvik-orca-'));
  const spoken = path.join(dir, 'spoken.txt');
  const socket = path.join(dir, 'speech.sock');
  mkdirSync(path.join(dir, 'speech/modules'), { recursive: true });
  mkdirSync(path.join(dir, 'log'));
  mkdirSync(path.join(dir, 'home'));
  writeFileSync(spoken, '');
  // No sound card here: the module writes, and the audio it opens anyway goes nowhere.
  writeFileSync(
    path.join(dir, 'speech/speechd.conf'),
    [
      `LogDir "${path.join(dir, 'log')}"`,
      'LogLevel 3',
      'AudioOutputMethod "alsa"',
      'AudioALSADevice "null"',
      'AddModule "file" "sd_generic" "file.conf"',
      'DefaultModule file',
      'DefaultLanguage "en"',
      '',
    ].join('\n'),
  );
  writeFileSync(
    path.join(dir, 'speech/modules/file.conf'),
    [
      `GenericExecuteSynth "echo '${k_mark}$LANGUAGE' '$DATA' >> ${spoken}"`,
      // Whole messages, never cut at punctuation.
      'GenericMaxChunkLength 100000',
      'GenericDelimiters ""',
      'AddVoice "en" "male1" "file"',
      ...['en', 'de', 'es', 'fr', 'hi', 'it', 'pt', 'th', 'vi'].map((l) => `GenericLanguage "${l}" "${l}" "utf-8"`),
      '',
    ].join('\n'),
  );
  const speech = started('speech-dispatcher', [
    '-s',
    '-t',
    '0',
    '-C',
    path.join(dir, 'speech'),
    '-S',
    socket,
    // Its own pid file: one in the user's folders makes a second run's server refuse to start.
    '-P',
    path.join(dir, 'speechd.pid'),
    '-m',
    '/usr/lib/speech-dispatcher-modules',
  ]);
  await until(
    'the speech server',
    () => existsSync(socket),
    () => `: ${speech.errors()}`,
  );
  // Never with --replace, which ends every Orca of the user: in a namespace of its own where
  // one can be made, else beside none. The look for one is made again here, as it starts: one
  // the user started since tests/gtk/orca.sh looked is a skip, not a failed start.
  const prefix = namespacePrefix();
  if (!prefix && userOrcaRuns()) {
    await speech.stop();
    console.log(k_skipped);
    process.exit(0);
  }
  const orca = started(
    'orca',
    [`--debug-file=${path.join(dir, 'orca-debug.txt')}`],
    {
      HOME: path.join(dir, 'home'),
      XDG_CONFIG_HOME: path.join(dir, 'home/config'),
      XDG_DATA_HOME: path.join(dir, 'home/data'),
      SPEECHD_ADDRESS: `unix_socket:${socket}`,
    },
    prefix ?? [],
  );

  // What was spoken, as [{lang, text}] in order.
  const utterances = () =>
    readFileSync(spoken, 'utf8')
      .split(k_mark)
      .slice(1)
      .map((u) => {
        const space = u.indexOf(' ');
        return { lang: u.slice(0, space), text: u.slice(space + 1).trim() };
      });
  const mark = () => utterances().length;
  const tail = (from) =>
    `; Orca said:\n${utterances()
      .slice(from)
      .map((u) => `  [${u.lang}] ${u.text}`)
      .join('\n')}`;
  // The first utterance from `from` on whose text matches `pattern`; its index.
  // Within `ms`.
  const heard = async (pattern, from, what = String(pattern), ms = k_wait_ms) => {
    let found = -1;
    await until(
      `Orca to say ${what} (${pattern})`,
      () => {
        const all = utterances();
        found = all.findIndex((u, i) => i >= from && pattern.test(u.text));
        return found >= 0;
      },
      () => tail(from),
      ms,
    );
    return { index: found, ...utterances()[found] };
  };
  // The utterances from `from` on, once nothing new was said for a moment (a key's whole answer).
  const settle = async (from, quietMs = 1_500) => {
    let last = -1;
    let since = Date.now();
    await until('Orca to fall quiet', () => {
      const n = mark();
      if (n !== last) {
        last = n;
        since = Date.now();
      }
      return Date.now() - since >= quietMs;
    });
    return utterances().slice(from);
  };
  const stop = async () => {
    await orca.stop();
    await speech.stop();
    if (!process.env.MORVIK_KEEP_ORCA) rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    else console.log(`orca: kept ${dir}`);
  };
  try {
    await heard(/Screen reader on/, 0, 'that it started');
  } catch (e) {
    e.message += `\norca: ${orca.errors()}\nspeech: ${speech.errors()}`;
    await stop();
    throw e;
  }
  return { heard, mark, settle, utterances, tail, stop, dir };
}
