#!/usr/bin/env bash
# What a screen reader hears of the popup's runs: a virtual X display, a session bus of its own
# (the accessibility bus is started on it on demand) and a window manager (started by
# announce.mjs).
# Usage: tests/gtk/announce.sh build/morvik
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${1:-build/morvik}
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node tests/gtk/announce.mjs "$binary"
