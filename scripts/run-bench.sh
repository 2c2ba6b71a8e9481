#!/bin/sh
# Runs every benchmark program, keeps the whole output in
# BUILD/bench-output.txt and ends with one "ratio" line per comparison
# listed in bench/ratios.json.
set -eu
build=${1:-build}
out="$build/bench-output.txt"
: > "$out"
for prog in "$build"/bench/*Bench; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  echo "== $name" | tee -a "$out"
  "$prog" --benchmark_format=console --benchmark_out="$build/bench-$name.json" \
    --benchmark_out_format=json 2>&1 | tee -a "$out"
done
/usr/bin/python3 bench/ratios.py "$build" bench/ratios.json | tee -a "$out"
