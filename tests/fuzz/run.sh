#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time, all of
# them at once (one core each), from the seed corpus in tests/fuzz/corpus.
#
#   tests/fuzz/run.sh [seconds per target] [build directory]
#
# Defaults: 60 seconds, build-fuzz.  Inputs found along the way go to
# BUILD/fuzz-runs/TARGET/corpus, a failing input to BUILD/fuzz-runs/TARGET/,
# and libFuzzer's log to BUILD/fuzz-runs/TARGET/log.  The exit status is 1
# when any target found a failure.  FUZZ_MAX_LEN overrides every target's
# input length cap.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(mkdir -p "${2:-$root/build-fuzz}" && cd "${2:-$root/build-fuzz}" && pwd)

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOLT_FUZZ=ON -DZOLT_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz -j"${FUZZ_BUILD_JOBS:-4}"

# target, seed corpus, input length cap, and libFuzzer options of its own.
# The plain model is quadratic in the conversions, so their inputs stay
# short; run-length coded inputs still reach numbers of 32 KiB (320 KiB
# through a store).  The product's inputs past 2^21 coefficients, and the
# conversions' large ones through a store, take far longer than the rest:
# their schedule gives the quick ones more turns.
targets=(
  "number_to_decimal number_to_decimal 2048 -entropic_scale_per_exec_time=1"
  "decimal_to_number decimal_to_number 4096 -entropic_scale_per_exec_time=1"
  "number_add arithmetic 8192"
  "number_subtract arithmetic 8192"
  "product product 16384 -entropic_scale_per_exec_time=1"
)

pids=()
for entry in "${targets[@]}"; do
  read -r target seeds max_len options <<<"$entry"
  work="$build/fuzz-runs/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  # The first corpus directory receives new inputs; the seeds stay as they are.
  # shellcheck disable=SC2086 # the options are words
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-$max_len}" ${options:-} \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$root/tests/fuzz/corpus/$seeds" >"$work/log" 2>&1 &
  pids+=($!)
done

failed=0
passed=0
for i in "${!targets[@]}"; do
  read -r target _ _ <<<"${targets[$i]}"
  work="$build/fuzz-runs/$target"
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  corpus=$(find "$work/corpus" -type f | wc -l)
  if ((status == 0)); then
    passed=$((passed + 1))
    echo "fuzz $target: ${runs:-?} runs in ${seconds} s, no failure ($corpus new inputs kept)"
  else
    failed=$((failed + 1))
    echo "fuzz $target: FAILED (status $status) after ${runs:-?} runs; log: $work/log" >&2
    grep -E -A12 'MISMATCH|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$work/log" | head -40 >&2 || true
    find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
      -printf '  failing input: %p\n' >&2
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
