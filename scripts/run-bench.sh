#!/bin/sh
# Runs every benchmark program, keeps the whole output in
# BUILD/bench-output.txt and ends with one "ratio" line per comparison
# listed in bench/ratios.json. Each program runs in a network namespace of
# its own when this user may make one: the desktop benchmarks start the real
# velmora, whose agent endpoint takes a fixed port.
set -eu
build=${1:-build}
out="$build/bench-output.txt"
isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}
: > "$out"
for prog in "$build"/bench/*Bench; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  echo "== $name" | tee -a "$out"
  isolated "$prog" --benchmark_format=console --benchmark_out="$build/bench-$name.json" \
    --benchmark_out_format=json 2>&1 | tee -a "$out"
done
/usr/bin/python3 bench/ratios.py "$build" bench/ratios.json | tee -a "$out"
