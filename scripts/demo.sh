#!/usr/bin/env bash
# Sets up the machine, builds, and runs the product's main job on a fresh machine root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
root=$(mktemp -d /tmp/tavrin-demo-XXXXXX)
export PLATFORM_ROOT=$root
trap 'rm -rf "$root"' EXIT
echo "demo: machine root $root"
# The demo grows with the product; today it shows the platform's machine root at work.
ctest --test-dir build -L platform --output-on-failure
