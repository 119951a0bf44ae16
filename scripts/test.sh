#!/usr/bin/env bash
# Builds the project and runs the whole test suite.
#   scripts/test.sh              optimised build for this machine's CPU in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-sanitize/
#   scripts/test.sh --tsan       ThreadSanitizer in build-tsan/: only the concurrency tests
#   scripts/test.sh --portable   optimised build for any CPU of the architecture, as a
#                                package for distribution is built (VEK_NATIVE=OFF), in
#                                build-portable/
#   scripts/test.sh --sanitize-copies
#                                a portable build under ASan + UBSan in build-sanitize-copies/:
#                                the kernel and model-family tests once per kernel copy
#                                (baseline, AVX2+FMA, AVX-512) this CPU runs, each forced
#                                in turn (VEK_TEST_ISA)
#   scripts/test.sh --emulate haswell|nehalem
#                                the portable build's kernel and model-family tests
#                                (ctest labels "kernels" and "families") under qemu-x86_64
#                                as a Haswell (AVX2 and FMA, no AVX-512) or a Nehalem (SSE
#                                only); the binaries of build-portable/, built first if needed
#   scripts/test.sh --aarch64    cross build for 64-bit Arm Linux (g++-aarch64-linux-gnu,
#                                cmake/aarch64-linux-gnu.cmake) in build-aarch64/, with
#                                GoogleTest built for it from Debian's source; the same tests
#                                under qemu-aarch64-static
#   scripts/test.sh --clang      the suite and the benchmarks built with clang, in build-clang/
# VEK_WERROR=ON in the environment (CI sets it) turns compiler warnings into errors.
# VEK_JOBS sets the number of parallel compiles and tests (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/test.sh [--sanitize | --sanitize-copies | --tsan | --portable | --emulate haswell|nehalem |" \
       "--aarch64 | --clang]" >&2
  exit 2
}

jobs=${VEK_JOBS:-$(nproc)}
build=build
extra=()
targets=()
select=()
deps=()
case "${1:-}" in
  --sanitize | --sanitize-copies)
    build=build-sanitize
    # -O1 keeps the sanitizer build of the large fixed-size templates quick; the
    # benchmarks are left out of it (they are built, not run, in the other build).
    extra=(-DVEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
           -DVEK_BUILD_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    if [ "$1" = --sanitize-copies ]; then
      # The native sanitizer build has one copy of the kernels, for this CPU;
      # a portable one carries them all. Each copy the CPU runs is forced in
      # turn for the tests of the kernels and the model families
      # (tests/support/ForcedIsa.cpp). The tests that force every copy
      # themselves, that check the machine's own pick, or that compare
      # vek_engine (a child process, which runs the machine's pick) with a
      # model in the test's process run in the other modes.
      build=build-sanitize-copies
      extra+=(-DVEK_NATIVE=OFF)
      select=(-L "kernels|families" -E "^(KernelDispatch|Engine|LSTMEngine|native|avx2|avx512)\\.")
      copies=(native)
      if [ "$(uname -m)" = x86_64 ]; then
        flags=" $(grep -m1 '^flags' /proc/cpuinfo) "
        has() { for f in "$@"; do [[ $flags == *" $f "* ]] || return 1; done; }
        if has avx2 fma; then copies+=(avx2); fi
        if has avx512f avx512dq avx512bw avx512vl; then copies+=(avx512); fi
      fi
    fi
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
  --portable | --emulate)
    build=build-portable
    # The benchmarks are built in the native build; leaving them out keeps this one quick.
    extra=(-DVEK_NATIVE=OFF -DVEK_BUILD_BENCH=OFF)
    if [ "$1" = --emulate ]; then
      # The CPU models without the system features that qemu's translator does
      # not emulate (it warns of each on standard error, where the tests of
      # vek_engine read the program's own lines); none is visible to user code.
      case "${2:-}" in
        haswell) cpu=Haswell,-pcid,-x2apic,-tsc-deadline,-hle,-invpcid,-rtm ;;
        nehalem) cpu=Nehalem ;;
        *) usage ;;
      esac
      deps=(--emulate)
      # The test programs start under it through tests/support/emulate.sh, and
      # start vek_engine under it too (tests/support/TestSupport.h).
      export VEK_TEST_EMULATOR="qemu-x86_64 -cpu $cpu"
      select=(-L "kernels|families")
    fi
    ;;
  --aarch64)
    build=build-aarch64
    deps=(--aarch64)
    select=(-L "kernels|families")
    ;;
  --clang)
    build=build-clang
    deps=(--clang)
    extra=(-DCMAKE_CXX_COMPILER=clang++)
    ;;
  "") ;;
  *) usage ;;
esac
bash scripts/deps.sh "${deps[@]}"

if [ "$build" = build-aarch64 ]; then
  # GoogleTest for the target, from the source Debian ships with libgtest-dev
  # (the multiarch libgtest-dev:arm64 would bring a second aarch64 C library,
  # which the emulator's loader would then find first). The benchmarks are
  # not cross built.
  toolchain=$PWD/cmake/aarch64-linux-gnu.cmake
  gtest=$PWD/$build/googletest
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF "-DCMAKE_INSTALL_PREFIX=$gtest" >/dev/null
  cmake --build "$gtest/build" -j "$jobs" --target install >/dev/null
  extra=("-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DCMAKE_PREFIX_PATH=$gtest" -DVEK_BUILD_BENCH=OFF)
fi
extra+=("-DVEK_WERROR=${VEK_WERROR:-OFF}")
# Runs that share a build directory (the two emulated runs of the portable
# build, side by side in CI) configure and build it one at a time, and list
# its tests in turn: the first listing after a build or a configure writes
# each executable's test list (gtest discovery), which a run side by side
# must not read half written.
mkdir -p "$build"
(
  flock 9
  cmake -S . -B "$build" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$build" -j "$jobs" "${targets[@]}"
  ctest --test-dir "$build" -N >/dev/null
) 9> "$build/.build-lock"
if [ -n "${copies+x}" ]; then
  for copy in "${copies[@]}"; do
    echo "== kernel copy $copy"
    VEK_TEST_ISA=$copy ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error "${select[@]}"
  done
else
  ctest --test-dir "$build" -j "$jobs" --output-on-failure "${select[@]}"
fi
