// Orca lets one instance run per user: a second one ends the first, or ends itself. The test's
// Orca runs in a process namespace of its own (as root, or in a user namespace where the kernel
// lets anyone make one), where the user's screen reader is neither seen nor ended. Where no such
// namespace can be made and a screen reader of the user runs, the test cannot run without
// ending it, and is skipped. Run as a script (by tests/gtk/orca.sh), it prints that skip and
// exits with 3.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const k_skipped = 'orca: skipped: a screen reader of this user is running; the test would have to end it';

// The unshare options to try, in turn: the namespace's first process is the command itself
// (--fork), /proc shows only the namespace's processes, and the command is killed when unshare
// is (--kill-child), so nothing of it outlives the test.
const k_namespace = ['--pid', '--fork', '--mount-proc', '--kill-child'];
const k_tries =
  process.getuid() === 0
    ? [k_namespace]
    : [
        ['--map-current-user', ...k_namespace],
        ['--map-root-user', ...k_namespace],
      ];

// The command prefix that runs a program in a process namespace of its own, or null where none
// can be made here.
export function namespacePrefix() {
  for (const options of k_tries) {
    const tried = spawnSync('unshare', [...options, '--', 'true'], { stdio: 'ignore', timeout: 30_000 });
    if (tried.status === 0) return ['unshare', ...options, '--'];
  }
  return null;
}

// Whether another Orca of this user runs. Only looked at, never ended.
export function userOrcaRuns() {
  const uid = process.getuid();
  return readdirSync('/proc').some((entry) => {
    if (!/^\d+$/.test(entry)) return false;
    try {
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      const name = /^Name:\s+(.*)$/m.exec(status)?.[1];
      const real = Number(/^Uid:\s+(\d+)/m.exec(status)?.[1]);
      return name === 'orca' && real === uid;
    } catch {
      return false; // It ended meanwhile.
    }
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!namespacePrefix() && userOrcaRuns()) {
    console.log(k_skipped);
    process.exit(3);
  }
}
