#!/usr/bin/env bash
# Sets up the machine, builds, and runs the product's main job on a fresh machine root:
# the filter driver is loaded into the kernel host, given a blocked list, and a listed program
# in a watched folder cannot run. Needs root (fanotify permission events).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root: the driver's process events (fanotify) need it"
  exit 1
fi
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
bin=$PWD/build/bin

root=$(mktemp -d /tmp/tavrin-demo-XXXXXX)
export PLATFORM_ROOT=$root
cleanup() { "$bin/machine_uninstaller" >/dev/null 2>&1 || true; rm -rf "$root"; }
trap cleanup EXIT
echo "demo: machine root $root"
"$bin/machine_setup" --root "$root" --bin "$bin"

# Only a scratch folder is watched: the kernel host holds every exec there until the driver
# has looked at the image. A folder watch marks the folder's whole filesystem, so the scratch
# folder gets a filesystem of its own, in a mount namespace that the demo's processes alone see.
scratch=$root/drive_c/demo
mkdir -p "$scratch"
printf '[kernel]\nwatch=folder:%s\n' "$scratch" >> "$root/machine.ini"

unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64m tmpfs "$1" && exec "$2" "$1"' \
  demo "$scratch" "$bin/block_demo"
