#!/usr/bin/env bash
# The compile cost of every translation unit of a build: CPU seconds (user +
# system, which a busy machine inflates far less than wall time) and peak
# memory, slowest first.
#   scripts/unit-times.sh <build dir> [cmake options...]
# configures <build dir> from scratch with the given options, builds all of it
# (VEK_JOBS jobs, default nproc) and writes <build dir>/unit-times.txt. For
# example, the sanitizer build at -O2:
#   scripts/unit-times.sh build-unit-o2 -DVEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1" -DVEK_BUILD_BENCH=OFF
set -euo pipefail
if [ "${1:-}" = "--launch" ]; then
  # Compiler launcher: one line "user sys peak-kB source" per compilation.
  shift
  src=-
  for a in "$@"; do case $a in *.cpp | *.cxx) src=$a ;; esac; done
  exec /usr/bin/time -a -o "$VEK_UNIT_TIMES" -f "%U %S %M $src" "$@"
fi
[ $# -ge 1 ] || { echo "usage: scripts/unit-times.sh <build dir> [cmake options...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
rm -rf "$build"
cmake -S "$here/.." -B "$build" -G Ninja "-DCMAKE_CXX_COMPILER_LAUNCHER=$here/unit-times.sh;--launch" "$@" >/dev/null
log=$(cd "$build" && pwd)/unit-times.log
: > "$log"
VEK_UNIT_TIMES=$log cmake --build "$build" -j "${VEK_JOBS:-$(nproc)}" >/dev/null
root=$(cd "$here/.." && pwd)/
awk -v root="$root" '{ cpu = $1 + $2; total += cpu; sub(root, "", $4); printf "%7.1f s %6.0f MB  %s\n", cpu, $3 / 1024, $4 }
  END { printf "%7.1f s in %d units\n", total, NR > "/dev/stderr" }' "$log" 2> "$build/unit-times-total.txt" |
  sort -gr > "$build/unit-times.txt"
cat "$build/unit-times-total.txt" >> "$build/unit-times.txt"
head -n 15 "$build/unit-times.txt"
tail -n 1 "$build/unit-times.txt"
