#!/usr/bin/env bash
# Quitting the desktop host with a run in flight, on a virtual X display with its own session
# bus, under a window manager (started by quit.mjs).
# Usage: tests/gtk/quit.sh build/morvik
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${1:-build/morvik}
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node tests/gtk/quit.mjs "$binary"
