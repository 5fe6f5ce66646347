#!/usr/bin/env bash
# The desktop host's tests N times on a busy two-core machine: the tests, three busy loops and
# a disk writer (dd with fsync, over and over) all pinned to the same two CPUs. Each run's output
# goes to a log of its own; each run is printed with how long it took, the failed ones with
# their log, and each test's tally and its shortest, median and longest run at the end. Not
# part of scripts/test: it takes long and loads the machine on purpose.
# Usage: tests/gtk/busy.sh N [build/morvik]
#   BUSY_CPUS: the two CPUs, "0,1" by default; BUSY_TESTS: the tests, scripts/test's desktop
#   tests in its order by default. (ORCA_LOCK=file has the Orca runs take turns with other runs
#   of it on one machine: tests/gtk/orca.sh.)
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
runs=${1:?usage: tests/gtk/busy.sh N [build/morvik]}
binary=${2:-build/morvik}
cpus=${BUSY_CPUS:-0,1}
read -ra tests <<<"${BUSY_TESTS:-smoke lost_display quit keys screen announce focus orca}"
logs=$(mktemp -d "${TMPDIR:-/tmp}/morvik-busy-XXXXXX")
echo "logs in $logs; the tests and the load on CPUs $cpus"

# Each load runs in a session of its own, ended as a group by the leader's pid.
load=()
stop_load() {
  for pid in "${load[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -f "$logs/disk"
}
trap stop_load EXIT
trap 'exit 130' INT TERM

for _ in 1 2 3; do
  taskset -c "$cpus" setsid bash -c 'while :; do :; done' &
  load+=($!)
done
taskset -c "$cpus" setsid bash -c '
  while :; do dd if=/dev/zero of="$1" bs=1M count=64 conv=fsync status=none; done' \
  load-disk "$logs/disk" >"$logs/load-disk.log" 2>&1 &
load+=($!)

declare -A passed seconds
failed=0
for ((i = 1; i <= runs; ++i)); do
  for t in "${tests[@]}"; do
    log="$logs/$t-$i.log" start=$SECONDS verdict=passed
    if taskset -c "$cpus" "tests/gtk/$t.sh" "$binary" >"$log" 2>&1; then
      passed[$t]=$((${passed[$t]:-0} + 1))
      # A test that could not run says so and passes: that is no pass.
      grep -q ': skipped: ' "$log" && verdict="passed ($(grep -m1 ': skipped: ' "$log"))"
    else
      failed=1
      verdict="FAILED: $log"
    fi
    took=$((SECONDS - start))
    seconds[$t]="${seconds[$t]:-} $took"
    echo "$t.sh run $i: ${took} s, $verdict"
  done
done

echo
for t in "${tests[@]}"; do
  read -ra took <<<"${seconds[$t]:-}"
  [ ${#took[@]} -eq 0 ] && continue
  mapfile -t sorted < <(printf '%s\n' "${took[@]}" | sort -n)
  echo "$t.sh: ${passed[$t]:-0} of $runs runs passed;" \
    "seconds: shortest ${sorted[0]}, median ${sorted[$((${#sorted[@]} / 2))]}, longest ${sorted[-1]}"
done
exit "$failed"
