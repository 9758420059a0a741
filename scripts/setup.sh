#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a fresh Debian 12. Idempotent.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config lld
  libcpprest-dev libboost-dev libssl-dev
  libcrypto++-dev zlib1g-dev libtclap-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev
  tar gzip openssl python3 procps
  clang libclang-rt-dev
  strace linux-perf   # exec_speed: system calls traced, the answering thread's writes counted
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
