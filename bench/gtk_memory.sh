#!/usr/bin/env bash
# Memory of the desktop host with the popup shown: PSS and RSS of every process in its tree
# (the program, WebKit's network and web processes), on a virtual X display with its own
# session bus, as tests/gtk/smoke.sh runs it.
# Usage: bench/gtk_memory.sh build/morvik [settle_ms] [web | cycles N]
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/morvik}
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/gtk_memory.mjs "$binary" "${@:2}"
