#!/bin/sh
# Runs every benchmark program of a build with benchmarks on, one line per figure.
#   scripts/bench.sh [build folder]   (exec_speed needs root and is left out without it; agent_figures
#                                     measures the road latency only as root)
set -e
bin="${1:-build}/bin"
for program in sha1_speed lookup_speed logpipe_bench exec_speed agent_figures; do
    [ -x "$bin/$program" ] || { echo "$program: not built in $bin"; continue; }
    if [ "$program" = exec_speed ] && [ "$(id -u)" != 0 ]; then echo "exec_speed: needs root"; continue; fi
    "$bin/$program" | sed "s/^/$program: /"
done
if [ "$(id -u)" != 0 ]; then echo "host_idle: needs root"; elif [ -x "$bin/host_idle" ]; then "$bin/host_idle" | sed "s/^/host_idle: /"; else echo "host_idle: not built in $bin"; fi
