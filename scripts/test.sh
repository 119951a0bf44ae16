#!/usr/bin/env bash
# Builds the project and runs the whole test suite.
#   scripts/test.sh              optimised build for this machine's CPU in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-sanitize/
#   scripts/test.sh --tsan       ThreadSanitizer in build-tsan/: only the concurrency tests
#   scripts/test.sh --portable   optimised build for any CPU of the architecture, as a
#                                package for distribution is built (VEK_NATIVE=OFF), in
#                                build-portable/
# VEK_WERROR=ON in the environment (CI sets it) turns compiler warnings into errors.
# VEK_JOBS sets the number of parallel compiles and tests (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=build
extra=()
targets=()
select=()
case "${1:-}" in
  --sanitize)
    build=build-sanitize
    # -O1 keeps the sanitizer build of the large fixed-size templates quick; the
    # benchmarks are left out of it (they are built, not run, in the other build).
    extra=(-DVEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
           -DVEK_BUILD_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --tsan)
    build=build-tsan
    extra=(-DVEK_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
           -DVEK_BUILD_BENCH=OFF)
    targets=(--target vek_concurrency_tests)
    select=(-L concurrency)
    # A longer access history than the default, so that a race between a
    # block's last use of a sub-model and a later reset of it is still seen.
    export TSAN_OPTIONS="history_size=7 halt_on_error=1"
    ;;
  --portable)
    build=build-portable
    # The benchmarks are built in the native build; leaving them out keeps this one quick.
    extra=(-DVEK_NATIVE=OFF -DVEK_BUILD_BENCH=OFF)
    ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--sanitize | --tsan | --portable]" >&2; exit 2 ;;
esac
extra+=("-DVEK_WERROR=${VEK_WERROR:-OFF}")
jobs=${VEK_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
ctest --test-dir "$build" -j "$jobs" --output-on-failure "${select[@]}"
