#!/usr/bin/env bash
# The popup's focus handed away and back, on a virtual X display with its own session bus, under
# a window manager (started by focus.mjs).
# Usage: tests/gtk/focus.sh build/morvik [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${1:-build/morvik}
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node tests/gtk/focus.mjs "$binary" "${@:2}"
