#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize      address and undefined-behaviour sanitizers in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  extra=(-DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug)
fi

scripts/setup.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${extra[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
