#!/usr/bin/env bash
# The desktop host's tests on a busy machine, while a build of the tree from scratch (the
# compiler cache off, over and over) and a second desktop-host test (smoke.sh, over and over)
# run beside them. N rounds of each of three parts:
#   loaded: screen.sh, keys.sh, quit.sh and focus.sh of the given binary, in turn;
#   fresh:  a build of the tree from scratch as scripts/test makes it (in build-stress-fresh/),
#           then quit.sh, keys.sh, screen.sh and focus.sh of that build in scripts/test's order, as a
#           fresh clone meets them;
#   2 cpus: the same, the tests pinned to two CPUs (taskset -c 0,1) as on a small CI machine.
# Each run's output goes to a log of its own; each run is printed with how long it took, the
# failed ones with their log, and a tally of each test per part at the end. Not part of
# scripts/test: it takes long and loads the machine on purpose.
# Usage: tests/gtk/stress.sh N [build/morvik]
#   STRESS_JOBS: the builds' jobs, 3 by default; STRESS_PARTS: the parts to run, of
#   "loaded fresh 2cpus" (all of them by default).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
runs=${1:?usage: tests/gtk/stress.sh N [build/morvik]}
binary=${2:-build/morvik}
jobs=${STRESS_JOBS:-3}
read -ra parts <<<"${STRESS_PARTS:-loaded fresh 2cpus}"
logs=$(mktemp -d "${TMPDIR:-/tmp}/morvik-stress-XXXXXX")
echo "logs in $logs"
# In the tree beside build/, so that the compiler cache serves it as it serves a second clone.
fresh=build-stress-fresh

# Each load runs in a session of its own, ended as a group by the leader's pid.
load=()
stop_load() {
  for pid in "${load[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$logs/build" "$fresh"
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

declare -A passed seconds
failed=0
# run PART TEST ROUND BINARY [PREFIX...]: one run of tests/gtk/TEST.sh, timed.
run() {
  local part=$1 t=$2 i=$3 bin=$4 log="$logs/$1-$2-$3.log" start=$SECONDS verdict=passed
  shift 4
  if "$@" "tests/gtk/$t.sh" "$bin" >"$log" 2>&1; then
    passed[$part/$t]=$((${passed[$part/$t]:-0} + 1))
  else
    failed=1
    verdict="FAILED: $log"
  fi
  local took=$((SECONDS - start))
  seconds[$part/$t]="${seconds[$part/$t]:-} $took"
  echo "$part: $t.sh run $i: ${took} s, $verdict"
}
# fresh_build PART ROUND: the tree built from scratch into $fresh as scripts/test builds it.
fresh_build() {
  local start=$SECONDS log="$logs/$1-build-$2.log"
  rm -rf "$fresh"
  if cmake -S . -B "$fresh" -G Ninja -DMORVIK_WERROR=ON -DMORVIK_UNIT_TESTS=OFF >"$log" 2>&1 &&
    cmake --build "$fresh" -j "$jobs" >>"$log" 2>&1; then
    echo "$1: build $2: $((SECONDS - start)) s"
  else
    echo "$1: build $2 FAILED: $log"
    return 1
  fi
}
# The tests of PART, in the order it runs them.
order() { if [ "$1" = loaded ]; then echo screen keys quit focus; else echo quit keys screen focus; fi; }

for part in "${parts[@]}"; do
  for ((i = 1; i <= runs; ++i)); do
    case $part in
      loaded) for t in $(order loaded); do run loaded "$t" "$i" "$binary"; done ;;
      fresh | 2cpus)
        pin=()
        [ "$part" = 2cpus ] && pin=(taskset -c "0,1")
        if fresh_build "$part" "$i"; then
          for t in $(order "$part"); do run "$part" "$t" "$i" "$fresh/morvik" "${pin[@]}"; done
        else
          failed=1
        fi
        ;;
      *) echo "unknown part $part (of loaded fresh 2cpus)"; exit 2 ;;
    esac
  done
done

echo
for part in "${parts[@]}"; do
  for t in $(order "$part"); do
    key=$part/$t
    read -ra took <<<"${seconds[$key]:-}"
    [ ${#took[@]} -eq 0 ] && continue
    mapfile -t sorted < <(printf '%s\n' "${took[@]}" | sort -n)
    echo "$part: $t.sh: ${passed[$key]:-0} of $runs runs passed;" \
      "seconds: shortest ${sorted[0]}, median ${sorted[$((${#sorted[@]} / 2))]}, longest ${sorted[-1]}"
  done
done
exit "$failed"
