#!/bin/sh
# Checks that every C++ source under src/, tests/ and bench/ is formatted as
# the root .clang-format says, and names each file that is not. The
# formatter is pinned by its versioned name: another version formats
# differently. Reads only the source tree, never a build folder.
#
#   scripts/check-format.sh [SOURCE_DIR]
#
# CLANG_FORMAT names another binary; JOBS sets how many run at once.
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"
formatter=${CLANG_FORMAT:-clang-format-16}
jobs=${JOBS:-2}

if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if [ ! -f .clang-format ]; then
  echo "check-format: no .clang-format in $(pwd)" >&2
  exit 2
fi

list=$(mktemp)
report=$(mktemp)
trap 'rm -f "$list" "$report"' EXIT

# Fixtures are test data, not code to format.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -- 'src/*.cpp' 'src/*.h' 'src/*.cpp.in' 'src/*.h.in' \
    'tests/*.cpp' 'tests/*.h' 'tests/*.cpp.in' 'tests/*.h.in' \
    'bench/*.cpp' 'bench/*.h' 'bench/*.cpp.in' 'bench/*.h.in'
else
  find src tests bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cpp.in' -o -name '*.h.in' \)
fi | grep -v '^tests/fixtures/' | sort > "$list"

if [ ! -s "$list" ]; then
  echo "check-format: no sources found under $(pwd)" >&2
  exit 2
fi

# Each batch reads its own diagnostics, so that batches running at once do
# not interleave them; it prints the names of the files that differ, and
# any other failure of the formatter in full.
batch='
  out=$(mktemp)
  status=0
  "$0" --style=file --dry-run --Werror --ferror-limit=1 "$@" >"$out" 2>&1 || status=$?
  names=$(sed -n "s/^\([^:]*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*/\1/p" "$out" | sort -u)
  [ -z "$names" ] || printf "%s\n" "$names"
  if [ "$status" -ne 0 ] && [ -z "$names" ]; then cat "$out" >&2; fi
  rm -f "$out"
  exit "$status"'
status=0
tr '\n' '\0' < "$list" | xargs -0 -P "$jobs" -n 50 sh -c "$batch" "$formatter" > "$report" || status=$?

if [ -s "$report" ]; then
  sort -u "$report" | sed 's/^/not formatted: /'
  echo "check-format: $(sort -u "$report" | wc -l) of $(wc -l < "$list") files need $formatter -i"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "check-format: $formatter failed" >&2
  exit 1
fi
echo "check-format: $(wc -l < "$list") files formatted"
