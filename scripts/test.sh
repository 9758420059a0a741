#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize      address and undefined-behaviour sanitizers in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

#   scripts/test.sh --tsan          thread sanitizer in build-tsan/, for the concurrency tests only
#                                   (the tests labelled "concurrency": ctest -L concurrency)
build=build
# Line tables are all the debug information a test run needs (file and line in its reports).
extra=(-DTAVRIN_LINE_TABLES_ONLY=ON)
mode=${1:-}
if [ "$mode" = "--sanitize" ]; then
  build=build-asan
  extra+=(-DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug)
elif [ "$mode" = "--tsan" ]; then
  build=build-tsan
  extra+=(-DTAVRIN_SANITIZE=thread -DTAVRIN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug)
fi

scripts/setup.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${extra[@]}"
if [ "$mode" = "--tsan" ]; then
  # What an uninstrumented system library synchronises is out of the sanitizer's sight: scripts/tsan.supp
  # lists those reports, and why.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
  # The test programs that hold concurrency tests (made of those tests' files only), with the
  # helper programs they start and the libraries under them.
  cmake --build "$build" -j "$jobs" --target concurrency_tests
  ctest --test-dir "$build" -L concurrency -j "$jobs" --output-on-failure --timeout 600
  exit $?
fi
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0}
# Leaks are looked for in every test program and in what it starts; what a library keeps on purpose
# until its process ends is suppressed by that library (scripts/lsan.supp says which, and why).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
