#!/usr/bin/env bash
# The desktop host's display lost at each step of its life (lost_display.mjs): each case on an
# X server and a session bus of its own, under metacity. RUNS=n repeats the table.
# Usage: tests/gtk/lost_display.sh build/morvik
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${1:-build/morvik}
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec node tests/gtk/lost_display.mjs "$binary"
