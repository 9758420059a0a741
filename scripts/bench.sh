#!/bin/sh
# Runs every benchmark program of a build with benchmarks on, one line per figure, each led by the
# program's name; a figure that has a goal ends with "met" or "not met". Each program ends with a
# line of how long it ran and how it ended.
#   scripts/bench.sh [build folder]
# exec_speed needs root and is left out without it; agent_figures runs its root-only figures (all
# but the notification rate) as root only. The default lengths took about 20 minutes in all on a
# machine whose 8 processors were fully taken by builds (most of it the execs of exec_speed and of
# agent_figures's two bursts, whose pace follows the load).
# exec_speed judges what the product adds to a program start against bare fanotify watchers of the
# same run (one that allows at once, one that reads and hashes the image through the event's
# descriptor): 300 iterations per image and content by default, the copies interleaved, medians of
# paired differences with 95 % bootstrap intervals; then the CPU time per exec of the kernel host's
# answering thread and of the agent (at its default keep-alive), the host's system calls per event,
# and root's exec times under a flood of another account's execs. Here it runs with every party at
# one real-time priority (--realtime), since other programs share the machine; its system-call and
# answering-thread figures need strace and perf (scripts/setup.sh installs them). Its options:
# exec_speed --help.
# Longer runs: a program's arguments in the environment, for example
#   EXEC_SPEED_ARGS="--realtime --execs 1000" AGENT_FIGURES_ARGS="all --burst 50000 --idle-seconds 300" \
#   LOGPIPE_BENCH_ARGS="1000000 15" scripts/bench.sh
# (SHA1_SPEED_ARGS and LOOKUP_SPEED_ARGS likewise). BENCH_CPUS=0-1 pins every program to those
# processors (taskset); figures taken so are comparable only with figures taken on the same ones.
set -e
bin="${1:-build}/bin"
for program in sha1_speed lookup_speed logpipe_bench exec_speed agent_figures; do
    [ -x "$bin/$program" ] || { echo "$program: not built in $bin"; continue; }
    if [ "$program" = exec_speed ] && [ "$(id -u)" != 0 ]; then echo "exec_speed: needs root"; continue; fi
    case "$program" in
        sha1_speed) args="$SHA1_SPEED_ARGS" ;;
        lookup_speed) args="$LOOKUP_SPEED_ARGS" ;;
        logpipe_bench) args="$LOGPIPE_BENCH_ARGS" ;;
        exec_speed) args="${EXEC_SPEED_ARGS---realtime}" ;;
        agent_figures) args="$AGENT_FIGURES_ARGS" ;;
    esac
    pin=""
    [ -n "$BENCH_CPUS" ] && pin="taskset -c $BENCH_CPUS"
    start=$(date +%s)
    # shellcheck disable=SC2086 # the arguments are words on purpose
    { status=0; $pin "$bin/$program" $args 2>&1 || status=$?; \
      echo "ran $(( $(date +%s) - start )) s, exit status $status"; } | sed "s/^/$program: /"
done
if [ "$(id -u)" != 0 ]; then echo "host_idle: needs root"; elif [ -x "$bin/host_idle" ]; then "$bin/host_idle" | sed "s/^/host_idle: /"; else echo "host_idle: not built in $bin"; fi
