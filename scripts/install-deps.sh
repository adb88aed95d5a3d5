#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the
# benchmarks need and this machine lacks, the aarch64 cross build's compiler,
# emulator and GoogleTest sources, the Windows cross build's mingw-w64
# compiler and Wine, libc++ for the standard path's Clang build, and
# matplotlib for bench/charts.py (for Debian's /usr/bin/python3), among them.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

needed=(cmake ninja-build g++ clang clang-tidy clang-format libclang-rt-14-dev pkg-config
        libgtest-dev libgmock-dev libbenchmark-dev libboost-dev libsigc++-3.0-dev libtbb-dev
        gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user googletest
        libc++-dev libc++abi-dev g++-mingw-w64-x86-64-posix wine64 doxygen
        python3-matplotlib)
missing=()
for package in "${needed[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
