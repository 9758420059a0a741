#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang++ in build-fuzz/ (a build of its own: the
# normal and sanitizer builds do not change) and runs each one for a bounded time over its seed
# corpus fuzz/corpus/<harness>/.
#   scripts/fuzz.sh                  every harness
#   scripts/fuzz.sh <harness>...     only those
# FUZZ_SECONDS (default 15) is each harness's time; FUZZ_JOBS (default: the number of cores) how
# many run at once; FUZZ_BUILD (default build-fuzz) the build folder. New inputs go to a scratch
# folder, never into the checked-in corpus. A crash, a sanitizer report, a failed check, a hang or
# a harness that does not end fails the step, prints the report and keeps the input in
# <build>/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build-fuzz}
start=$(date +%s)

scripts/setup.sh
# -O1 with line tables: quick to build, and the reports still name file and line.
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_FUZZ=ON \
  -DTAVRIN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers
echo "fuzz: harnesses built after $(( $(date +%s) - start )) s"

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  mapfile -t harnesses < "$build/fuzzers.txt"
fi

# The harnesses' machine roots live in a scratch folder (in memory where there is one: documents
# and assets are saved with a flush on every input), removed at the end.
scratch=$(mktemp -d -p /dev/shm tavrin-fuzz-XXXXXX 2>/dev/null || mktemp -d -t tavrin-fuzz-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"

# Leaks count as faults here: libFuzzer checks each input that leaks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local h=$1
  local corpus="fuzz/corpus/$h" found="$scratch/corpus/$h"
  if [ ! -x "$build/bin/${h}_fuzzer" ] || [ ! -d "$corpus" ]; then
    echo "fuzz: $h: no such harness (or no corpus in $corpus)" > "$logs/$h.log"
    return 2
  fi
  mkdir -p "$found" "$scratch/tmp/$h"
  # The first folder takes the new inputs; the checked-in corpus is only read. One input that runs
  # for a minute is a hang (a busy machine may stall a quick one for seconds). A harness that does
  # not end on its own (its start, the last input or its exit hangs) is stopped after its time, one
  # input's time and two minutes more, and fails the step.
  local rc=0
  TMPDIR="$scratch/tmp/$h" timeout --kill-after=10 $(( seconds + 60 + 120 )) \
    "$build/bin/${h}_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$h-" "$found" "$corpus" > "$logs/$h.log" 2>&1 || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "fuzz: $h did not end within its time; stopped" >> "$logs/$h.log"
  fi
  return "$rc"
}

status=0
declare -A pids=()
report() {
  local h=$1 rc=$2
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$h.log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $h: ok, ${runs:-?} inputs in ${seconds} s"
  else
    status=1
    echo "fuzz: $h: FAILED (exit $rc); the input is in $artifacts/, the whole output in $logs/$h.log"
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)' "$logs/$h.log" | tail -60
  fi
}

for h in "${harnesses[@]}"; do
  while [ "${#pids[@]}" -ge "$jobs" ]; do
    wait -n || true
    for p in "${!pids[@]}"; do
      if ! kill -0 "$p" 2>/dev/null; then
        rc=0
        wait "$p" || rc=$?
        report "${pids[$p]}" "$rc"
        unset "pids[$p]"
      fi
    done
  done
  run_one "$h" &
  pids[$!]=$h
done
for p in "${!pids[@]}"; do
  rc=0
  wait "$p" || rc=$?
  report "${pids[$p]}" "$rc"
done

echo "fuzz: done after $(( $(date +%s) - start )) s"
exit $status
