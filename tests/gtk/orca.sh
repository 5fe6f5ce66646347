#!/usr/bin/env bash
# What a blind user hears: Orca, speaking into a file, on a virtual X display with a session bus
# of its own (the accessibility bus is started on it on demand), while keys walk the windows.
# Usage: tests/gtk/orca.sh build/morvik
#   ORCA_LOCK=file: the run takes a lock on that file first, so that runs on one machine take
#   turns.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${ORCA_LOCK:-}" ] && [ -z "${ORCA_LOCK_HELD:-}" ]; then
  # -o: the lock stays with flock, never with what the test starts (an X server left running
  # would hold it for ever).
  exec env ORCA_LOCK_HELD=1 flock -o "$ORCA_LOCK" tests/gtk/orca.sh "$@"
fi
binary=${1:-build/morvik}
# Orca runs in a process namespace of its own where one can be made; where none can, a screen
# reader of the user's would have to be ended, and the test is skipped (tests/gtk/orca_alone.mjs).
status=0
node tests/gtk/orca_alone.mjs || status=$?
if [ "$status" -eq 3 ]; then exit 0; fi
if [ "$status" -ne 0 ]; then exit "$status"; fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node tests/gtk/orca.mjs "$binary"
