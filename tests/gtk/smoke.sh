#!/usr/bin/env bash
# The desktop host's smoke test: a virtual X display, a session bus of its own (the tray
# indicator and the notification daemon need one; dunst is started on demand through it) and a
# window manager (metacity, started by smoke.mjs). Then the HiDPI run (hidpi.mjs): on an X
# server of its own at GDK_SCALE=2, which it ends under the host.
# Usage: tests/gtk/smoke.sh build/morvik
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${1:-build/morvik}
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node tests/gtk/smoke.mjs "$binary"
exec dbus-run-session -- node tests/gtk/hidpi.mjs "$binary"
