#!/usr/bin/env bash
# The desktop host's windows as the screen changes size: a nested X server that xrandr resizes
# (Xephyr, inside a virtual framebuffer as large as its largest size) with a session bus of its
# own, under a window manager (metacity, started by screen.mjs).
# Usage: tests/gtk/screen.sh build/morvik
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${1:-build/morvik}
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node tests/gtk/screen.mjs "$binary"
