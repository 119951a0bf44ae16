#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   scripts/deps.sh            the GCC build, its tests and benchmarks
# and for the other modes, any of:
#   --fuzz      clang and its libFuzzer / sanitizer runtimes (scripts/fuzz.sh)
#   --clang     clang (scripts/test.sh --clang)
#   --emulate   qemu's user-mode x86-64 emulator (scripts/test.sh --emulate)
#   --aarch64   the aarch64 cross compiler and qemu's static aarch64 emulator
#               (scripts/test.sh --aarch64; GoogleTest is built for it from the
#               source that libgtest-dev ships in /usr/src/googletest)
#   --all       every package of every mode (CI, before its lanes start)
set -euo pipefail
packages=(cmake ninja-build g++ nlohmann-json3-dev libeigen3-dev libgtest-dev libbenchmark-dev perl)
for mode in "$@"; do
  case "$mode" in
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    --clang) packages+=(clang) ;;
    --emulate) packages+=(qemu-user) ;;
    --aarch64) packages+=(g++-aarch64-linux-gnu qemu-user-static) ;;
    --all) packages+=(clang libclang-rt-dev qemu-user g++-aarch64-linux-gnu qemu-user-static) ;;
    *) echo "usage: scripts/deps.sh [--fuzz] [--clang] [--emulate] [--aarch64] [--all]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
