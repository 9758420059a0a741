#!/usr/bin/env bash
# Builds the agent's benchmark program (build/ with the benchmarks on) and prints one line per
# figure: the agent's idle memory, its notification rate, the road's latency (root only).
#   scripts/bench-agent.sh [--idle-seconds N] [--count N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DTAVRIN_BENCHMARKS=ON >/dev/null
cmake --build build -j "$(nproc)" --target agent_figures >/dev/null
build/bin/agent_figures "$@"
