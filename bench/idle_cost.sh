#!/usr/bin/env bash
# What waiting costs, both hosts: wake-ups/s and CPU of the whole process tree, PSS hidden and
# with the popup shown. The desktop host runs on a virtual X display with its own session bus,
# as tests/gtk/smoke.sh runs it.
# Usage: bench/idle_cost.sh build/morvik [seconds=40] [web-off|web-on|gtk ...]
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/morvik}
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/idle_cost.mjs "$binary" "${@:2}"
