#!/usr/bin/env bash
# The product's main job on a fresh machine root, step by step: machine setup, the stand-in
# management server with a signed blocked list, the driver loaded by the control tool, the agent
# started through the service manager, a listed program that cannot run, the server's record, a
# change of the agent's pace, and the product unloaded. Needs root (the driver's process events).
#
#   scripts/demo.sh                     set up the machine, build the programs it runs into build/,
#                                       run the demo
#   scripts/demo.sh --no-build [--bin DIR]
#                                       run the demo with the programs already built in DIR
#                                       (default build/bin); CI runs it this way
#
# Everything it starts is stopped and the machine root removed at the end, on failure and on
# Ctrl-C too. The exit code is 0 only when every step did what it shows.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

build=1
bin=$repo/build/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --bin) bin=$(cd "$2" && pwd); shift ;;
    --in-namespace) ;; # internal: the road below runs in the demo's own mount namespace
    *) echo "usage: scripts/demo.sh [--no-build] [--bin DIR]" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root: the driver's process events (fanotify) need it" >&2
  exit 1
fi

# ---- set up and build (once, before the road) ----------------------------------------------------
if [ -z "${TAVRIN_DEMO_ROAD:-}" ]; then
  if [ "$build" = 1 ]; then
    say "Setting up the machine (scripts/setup.sh)"
    scripts/setup.sh | sed 's/^/   /'
    say "Building into build/ (the compiler's output goes to build/demo-build.log)"
    log=$repo/build/demo-build.log
    mkdir -p build
    # Configured as scripts/test.sh configures build/ (one configuration, no rebuild between them).
    cmake -S . -B build -G Ninja -DTAVRIN_LINE_TABLES_ONLY=ON >"$log" 2>&1 || { tail -20 "$log"; fail "cmake"; }
    # One progress line, rewritten in place on a terminal; every quarter elsewhere.
    tty=0; [ -t 1 ] && tty=1
    set +e
    # The programs the demo runs, not the test programs.
    cmake --build build -j "$(nproc)" --target demo_programs 2>&1 | tee -a "$log" | awk -v tty="$tty" '
      match($0, /^\[([0-9]+)\/([0-9]+)\]/) {
        split(substr($0, 2, RLENGTH - 2), n, "/")
        pct = int(100 * n[1] / n[2])
        if (tty) { printf "\r   building: %d of %d steps (%d%%)", n[1], n[2], pct; fflush() }
        else if (pct >= shown + 25) { shown = pct - pct % 25; printf "   building: %d%%\n", shown; fflush() }
      }
      END { if (tty) printf "\n" }'
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 0 ]; then
      grep -E "error|FAILED" "$log" | head -20
      fail "the build failed (whole output in $log)"
    fi
    note "built: $bin"
  fi
  for p in machine_setup mgmt-server Plovic.exe Corvane.exe Duskel.sys kernelhost; do
    [ -x "$bin/$p" ] || [ -f "$bin/$p" ] || fail "$bin/$p is missing: build first"
  done
  # The road runs in a mount namespace of its own: the scratch folder's filesystem (below) is seen
  # by the demo's processes alone and disappears with them.
  export TAVRIN_DEMO_ROAD=1
  exec unshare --mount --propagation private "$repo/scripts/demo.sh" --no-build --bin "$bin" --in-namespace
fi

# ---- the road --------------------------------------------------------------------------------------
root=$(mktemp -d /tmp/tavrin-demo-XXXXXX)
export PLATFORM_ROOT=$root
scratch=$root/drive_c/demo
server_dir=$root/server
server_pid=
plovic() { "$bin/Plovic.exe" "$@"; }

cleanup() {
  local code=$?
  trap - EXIT INT TERM
  set +e
  say "Cleaning up"
  if [ -f "$root/machine.ini" ]; then
    if status_says "TavrinAgent is loaded"; then
      note "stopping the agent"
      plovic unload -a >/dev/null 2>&1
      wait_until 20 agent_stopped || plovic kill_agent >/dev/null 2>&1
    fi
    if status_says "TavrinMonitor is loaded"; then
      note "unloading the driver"
      plovic unload -m >/dev/null 2>&1
    fi
  fi
  if [ -n "$server_pid" ]; then
    note "stopping the management server (pid $server_pid)"
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  # Whatever is still running on this machine root was started by this demo.
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    if { tr '\0' '\n' <"$env"; } 2>/dev/null | grep -xF "PLATFORM_ROOT=$root" >/dev/null; then
      note "ending leftover process $pid ($({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | cut -c1-60))"
      kill -KILL "$pid" 2>/dev/null
    fi
  done
  umount "$scratch" 2>/dev/null
  rm -rf "$root"
  note "machine root $root removed"
  if [ "$code" -eq 0 ]; then printf '\ndemo: every step passed\n'; else printf '\ndemo: failed (exit %d)\n' "$code" >&2; fi
  exit "$code"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted" >&2; exit 130' INT TERM

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false when the time is up.
wait_until() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
record() { cat "$server_dir/record.jsonl" 2>/dev/null || true; }
count_route() { record | grep -c "\"route\":\"$1\"" || true; }
at_least() { [ "$(count_route "$1")" -ge "$2" ]; }
status_says() { local st; st=$(plovic status 2>/dev/null) && grep -qF "$1" <<<"$st"; }
agent_stopped() { status_says "TavrinAgent is not loaded"; }
# A copy of /bin/true with bytes of its own, so that no other program shares its digest.
make_program() { cp /bin/true "$1"; printf 'tavrin demo: %s' "$1" >>"$1"; chmod 755 "$1"; }

say "1. Machine setup: a machine root made by machine_setup, the installer's stand-in"
"$bin/machine_setup" --root "$root" --bin "$bin" | sed 's/^/   /'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "machine_setup"
note "machine root     $root  (PLATFORM_ROOT)"
note "services         TavrinAgent (Corvane.exe), TavrinMonitor (Duskel.sys) registered"
# The kernel host holds every exec on a watched filesystem until the driver has looked at it: the
# scratch folder gets a filesystem of its own, and nothing else is watched.
mkdir -p "$scratch"
mount -t tmpfs -o size=64m,mode=0755 tmpfs "$scratch" || fail "cannot mount a tmpfs on $scratch"
printf '[kernel]\nwatch=folder:%s\n' "$scratch" >>"$root/machine.ini"
note "driver's watch   $scratch only (a tmpfs of its own)"

say "2. The stand-in management server on 127.0.0.1, with a signed blocked list"
mkdir -p "$server_dir/blocked" "$server_dir/uploads"
make_program "$scratch/listed.exe"
make_program "$scratch/unlisted.exe"
cp "$scratch/listed.exe" "$server_dir/blocked/"
digest=$(sha1sum "$scratch/listed.exe" | cut -d' ' -f1)
"$bin/mgmt-server" --port 0 --blocked "$server_dir/blocked" --uploads "$server_dir/uploads" \
  --record "$server_dir/record.jsonl" >"$server_dir/url" 2>"$server_dir/server.log" &
server_pid=$!
wait_until 20 test -s "$server_dir/url" || { cat "$server_dir/server.log"; fail "the server did not start"; }
url=$(head -1 "$server_dir/url")
note "server           $url (pid $server_pid)"
note "blocked list     1 digest: $digest (C:\\demo\\listed.exe)"
plovic configure server.mgmtServer "$url" || fail "configure server.mgmtServer"
plovic configure agent.keepAliveInterval 1 || fail "configure agent.keepAliveInterval"
# System traces go out once this many events are queued (a process's graph has up to five).
plovic configure agent.communicatorConfig.eventsPerSystemTrace 5 || fail "configure eventsPerSystemTrace"
note "agent set up     \$ Plovic.exe configure server.mgmtServer $url"
note "                 \$ Plovic.exe configure agent.keepAliveInterval 1"
note "                 \$ Plovic.exe configure agent.communicatorConfig.eventsPerSystemTrace 5"

say "3. Plovic.exe load -m: the driver Duskel.sys into the kernel host"
plovic load -m | sed 's/^/   /'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "Plovic.exe load -m"
note "\$ Plovic.exe status"
st=$(plovic status) || fail "Plovic.exe status"
sed 's/^/     /' <<<"$st"
grep -q "TavrinMonitor is loaded" <<<"$st" || fail "the driver is not loaded"
grep -q "Monitor Build id: ." <<<"$st" || fail "no build id"

say "4. The agent service TavrinAgent, started through the service manager (Plovic.exe load -a)"
plovic load -a | sed 's/^/   /'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "Plovic.exe load -a"
wait_until 30 at_least /register 1 || fail "the agent did not register"
note "registered       (POST /register answered with a token)"
wait_until 30 at_least /notification/keep-alive-ext 2 || fail "no keep-alives"
note "keeps alive      (POST /notification/keep-alive-ext every second)"
wait_until 30 at_least "/assets/[^\"]*" 1 || fail "the agent did not download the blocked list"
note "downloaded       GET $(record | grep -m1 -o '"route":"/assets/[^"]*"' | cut -d'"' -f4)"
saved=$root/drive_c/ProgramData/Tavrin/SavedHashes.bin
wait_until 30 test -s "$saved" || fail "the agent did not hand the list to the driver"
note "verified and handed to the driver (the list it pushed, saved: C:\\ProgramData\\Tavrin\\SavedHashes.bin, $(stat -c %s "$saved") bytes: 1 digest)"
plovic status | sed 's/^/     /' || true

say "5. The listed program cannot run; an unlisted one runs"
# In a subshell whose error output is dropped: the shell's own "Killed" line goes there too.
run_listed() { local s=0; ( "$scratch/listed.exe" & wait $! ) 2>/dev/null || s=$?; [ "$s" -eq 137 ]; }
# The driver blocks as soon as it has the list; it reports a block only to a connected agent, whose
# main loop may claim its notification slot a moment after the list arrived: run it again then.
reported_block() { run_listed && wait_until 5 at_least /notification/threat 1; }
wait_until 20 run_listed || fail "listed.exe ran"
note "\$ C:\\demo\\listed.exe     -> killed at exec (exit 137: SIGKILL)"
wait_until 40 reported_block || fail "no threat notification"
set +e; "$scratch/unlisted.exe"; status=$?; set -e
[ "$status" -eq 0 ] || fail "unlisted.exe did not run (exit $status)"
note "\$ C:\\demo\\unlisted.exe   -> ran (exit 0)"

say "6. What the server recorded"
wait_until 30 at_least /notification/threat 1 || fail "no threat notification"
wait_until 30 at_least /notification/system-trace 1 || fail "no system traces"
summary=$("$bin/mgmt-server" --summary "$server_dir/record.jsonl") || fail "mgmt-server --summary"
sed 's/^/   /' <<<"$summary"
grep -q "digest  *$digest" <<<"$summary" || fail "the threat does not carry the listed program's digest"

say "7. Plovic.exe configure agent.keepAliveInterval 5: the agent's pace changes"
plovic configure agent.keepAliveInterval 5 || fail "configure"
note "\$ Plovic.exe configure agent.keepAliveInterval  -> $(plovic configure agent.keepAliveInterval)"
note "(the agent reads the changed file at its next keep-alive; the keep-alives slow down)"
last_gap() { "$bin/mgmt-server" --summary "$server_dir/record.jsonl" | sed -n 's/.*last gap \([0-9.]*\) s.*/\1/p'; }
slow_pace() { awk -v g="$(last_gap)" 'BEGIN { exit !(g + 0 >= 4.5) }'; }
wait_until 60 slow_pace || fail "the keep-alives did not slow down"
"$bin/mgmt-server" --summary "$server_dir/record.jsonl" | sed -n 's/^keep-alives/   keep-alives/p'

say "8. Plovic.exe unload -a -m: the driver unloaded, the agent stopped"
plovic unload -a -m | sed 's/^/   /'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "Plovic.exe unload -a -m"
wait_until 30 agent_stopped || fail "the agent did not stop"
note "\$ Plovic.exe status"
st=$(plovic status) || fail "Plovic.exe status"
sed 's/^/     /' <<<"$st"
grep -q "TavrinMonitor is not loaded" <<<"$st" || fail "the driver is still loaded"
