#!/bin/sh
# Runs the desktop and end-to-end tests RUNS times while every core is kept
# busy, and prints each test's failures out of RUNS: a check for a change
# before it lands. `make stress RUNS=10` runs it on build/.
#
#   scripts/stress-tests.sh [--runs N] [--build DIR] [--jobs N] [--load N] [--tests REGEX]
#
# --tests narrows the tests to a CTest name regex (default: the e2e label and
# every Desktop, AtSpi and XvfbScreenshots suite). --load is the number of
# busy loops beside the tests (default: one per core). Each round's CTest
# output stays in DIR/stress/.
set -eu
runs=10
build=build
jobs=$(nproc)
load=$(nproc)
tests=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
out="$build/stress"
rm -rf "$out"
mkdir -p "$out"

loops=
round_pid=
stop_load() {
  for pid in $loops; do kill "$pid" 2>/dev/null || true; done
  loops=
}
# A stop ends the round that runs (CTest and the tests it started, in their
# own process group) as well as the load, and no round follows.
stop_all() {
  if [ -n "$round_pid" ]; then kill -TERM "-$round_pid" 2>/dev/null || true; fi
  round_pid=
  stop_load
}
trap stop_load EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
i=0
while [ "$i" -lt "$load" ]; do
  sh -c 'while :; do :; done' &
  loops="$loops $!"
  i=$((i + 1))
done

# Each round's CTest runs in the background, in a session (and so a process
# group) of its own, so that a signal to this script is handled at once
# rather than after the round. A background child is no group leader, so
# setsid starts no further process and the group's id is the child's.
run_round() {
  log=$1
  shift
  setsid ctest "$@" >"$log" 2>&1 &
  round_pid=$!
  wait "$round_pid" || true
  round_pid=
}

round=1
while [ "$round" -le "$runs" ]; do
  echo "round $round of $runs"
  if [ -n "$tests" ]; then
    run_round "$out/round-$round.log" --test-dir "$build" -R "$tests" -j "$jobs" --timeout 600 --output-on-failure \
      --output-junit "$PWD/$out/round-$round.xml"
  else
    run_round "$out/round-$round-e2e.log" --test-dir "$build" -L e2e -j "$jobs" --timeout 600 --output-on-failure \
      --output-junit "$PWD/$out/round-$round-e2e.xml"
    run_round "$out/round-$round-desktop.log" --test-dir "$build" -R 'Desktop|AtSpi|XvfbScreenshots' -LE e2e \
      -j "$jobs" --timeout 600 --output-on-failure --output-junit "$PWD/$out/round-$round-desktop.xml"
  fi
  grep -h 'tests passed' "$out"/round-"$round"*.log || true
  round=$((round + 1))
done
stop_load

/usr/bin/python3 - "$runs" "$out" <<'PY'
import collections, glob, sys
import xml.etree.ElementTree as ElementTree
runs, folder = int(sys.argv[1]), sys.argv[2]
ran, failed = collections.Counter(), collections.Counter()
for path in sorted(glob.glob(folder + "/round-*.xml")):
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = case.get("name")
        ran[name] += 1
        if case.get("status") == "fail" or case.find("failure") is not None:
            failed[name] += 1
print(f"{len(ran)} tests, {runs} runs each under load")
for name in sorted(failed, key=lambda n: (-failed[n], n)):
    print(f"  {name}: {failed[name]} of {ran[name]} failed")
print("no test failed" if not failed else f"{len(failed)} tests failed at least once")
sys.exit(1 if failed else 0)
PY
