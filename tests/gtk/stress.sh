#!/usr/bin/env bash
# The desktop host's tests on a busy machine: screen.sh, keys.sh, quit.sh and focus.sh, each N
# times in turn, while a build of the tree from scratch (the compiler cache off, over and over)
# and a second desktop-host test (smoke.sh, over and over) run beside them. Each run's output
# goes to a log of its own; the failed ones are named, and each test's tally printed at the end.
# Not part of scripts/test: it takes long and loads the machine on purpose.
# Usage: tests/gtk/stress.sh N [build/morvik]   (STRESS_JOBS: the build's jobs, 3 by default)
set -uo pipefail
cd "$(dirname "$0")/../.."
runs=${1:?usage: tests/gtk/stress.sh N [build/morvik]}
binary=${2:-build/morvik}
jobs=${STRESS_JOBS:-3}
tests=(screen keys quit focus)
logs=$(mktemp -d "${TMPDIR:-/tmp}/morvik-stress-XXXXXX")
echo "logs in $logs"

# Each load runs in a session of its own, ended as a group by the leader's pid.
load=()
stop_load() {
  for pid in "${load[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$logs/build"
}
trap stop_load EXIT
trap 'exit 130' INT TERM

setsid bash -c '
  while :; do
    rm -rf "$1"
    cmake -S . -B "$1" -G Ninja -DMORVIK_UNIT_TESTS=OFF -DMORVIK_BUILD_UI=OFF \
      -DMORVIK_BENCH=OFF >/dev/null && CCACHE_DISABLE=1 ninja -C "$1" -j"$2" >/dev/null
  done' load-build "$logs/build" "$jobs" >"$logs/load-build.log" 2>&1 &
load+=($!)
setsid bash -c 'while :; do tests/gtk/smoke.sh "$1"; done' load-smoke "$binary" \
  >"$logs/load-smoke.log" 2>&1 &
load+=($!)

declare -A passed
failed=0
for ((i = 1; i <= runs; ++i)); do
  for t in "${tests[@]}"; do
    log="$logs/$t-$i.log"
    if "tests/gtk/$t.sh" "$binary" >"$log" 2>&1; then
      passed[$t]=$((${passed[$t]:-0} + 1))
    else
      failed=1
      echo "$t.sh run $i failed: $log"
    fi
  done
done
for t in "${tests[@]}"; do echo "$t.sh: ${passed[$t]:-0} of $runs runs passed"; done
exit "$failed"
