#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/, replays
# the regression corpus through them, then fuzzes each target for a bounded
# time, both at once. Fails on any finding; the input that caused it is left
# in build-fuzz/artifacts/.
#   scripts/fuzz.sh                  about a minute per target
#   VEK_FUZZ_SECONDS=600 scripts/fuzz.sh   a longer run
# A finding belongs in fuzz/regressions/<target>/ once it is fixed, so that
# the test suite replays it (tests/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --fuzz

seconds=${VEK_FUZZ_SECONDS:-60}
build=build-fuzz
targets=(loader core)

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVEK_FUZZ=ON \
  -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_loader fuzz_core fuzz_seed_corpus

# Fresh seeds from the project's own model files every run; the working
# corpora in build-fuzz/corpus/ grow across local runs.
rm -rf "$build/seeds"
"$build/fuzz/fuzz_seed_corpus" "$build/seeds/loader" "$build/seeds/core" tests models fuzz/seeds
mkdir -p "$build/artifacts" "$build/logs"
for t in "${targets[@]}"; do mkdir -p "$build/corpus/$t"; done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A size read from a file that reaches malloc unchecked is a finding, not a
# machine brought to its knees; so is an input that runs for half a minute
# (a busy machine can stall a normal input for seconds).
limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=30)

# Every input found so far must stay a clean refusal or a normal run.
for t in "${targets[@]}"; do
  files=(fuzz/regressions/"$t"/*)
  if [ -e "${files[0]}" ]; then
    "$build/fuzz/fuzz_$t" "${limits[@]}" "${files[@]}" > "$build/logs/$t-regressions.log" 2>&1 || {
      cat "$build/logs/$t-regressions.log"
      echo "fuzz: a regression input of $t fails again" >&2
      exit 1
    }
  fi
done

pids=()
for t in "${targets[@]}"; do
  "$build/fuzz/fuzz_$t" "$build/corpus/$t" "$build/seeds/$t" -dict=fuzz/model.dict \
    -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" > "$build/logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/logs/$t.log")
    echo "fuzz_$t: ${runs:-?} runs in ${seconds} s (${rate:-?} exec/s), no finding"
  else
    status=1
    tail -n 80 "$build/logs/$t.log"
    echo "fuzz_$t: FINDING, input saved under $build/artifacts/$t-*" >&2
  fi
done
exit "$status"
