#!/bin/bash
# Runs a compile or link line that CMake wrote for the project's compiler
# through clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# instead, so that a fuzz target gets the project's includes, definitions,
# Qt's code generation and link line without a second configuration.
#   clang-fuzz-launcher.sh compile|link CLANG [CCACHE] -- COMPILER ARGUMENTS...
set -e
mode=$1 clang=$2
shift 2
launcher=()
while [ "$1" != "--" ]; do launcher+=("$1"); shift; done
shift 2  # "--" and the project's compiler
args=()
for arg in "$@"; do
  case "$arg" in
    -std=c++23) args+=(-std=c++2b) ;;  # clang 16's name for it
    -O2|-O3) args+=(-O1) ;;
    *) args+=("$arg") ;;
  esac
done
# libstdc++ 12 offers <expected> only to compilers that announce C++20
# concepts in full; clang 16 implements what it needs without announcing it.
if [ "$mode" = compile ]; then
  exec "${launcher[@]}" "$clang" -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer \
    -Wno-macro-redefined -D__cpp_concepts=202002L "${args[@]}"
fi
exec "$clang" -fsanitize=fuzzer,address,undefined "${args[@]}"
