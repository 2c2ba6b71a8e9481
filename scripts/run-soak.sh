#!/bin/sh
# Ten minutes (or VELMORA_SOAK_MINUTES) of live 60 fps AirPlay mirroring into
# the real velmora, sampling its memory, descriptors and threads every 10 s:
#   scripts/run-soak.sh [BUILD]
# In a network namespace of its own when this user may make one, as the
# desktop benchmarks run: velmora's agent endpoint takes a fixed port.
set -eu
build=${1:-build}
cmake --build "$build" --target AirPlaySoak -j "${JOBS:-3}"
prog="$build/bench/AirPlaySoak"
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$prog" --benchmark_format=console
fi
exec "$prog" --benchmark_format=console
