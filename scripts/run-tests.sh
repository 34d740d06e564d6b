#!/usr/bin/env bash
# Sets up the machine and runs the whole suite: the platform-boundary check,
# fuzz targets briefly, the concurrency tests under ThreadSanitizer (with the
# kernel's default interrupt delivery and with in-thread delivery), then
# every test under ASan+UBSan.
# The last lines are CTest's summary of the full run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-machine.sh
jobs=$(nproc)

echo "== platform boundary =="
bash scripts/check-boundary.sh

echo "== fuzz targets =="
# Each target runs from its checked-in seeds for a few seconds; what it finds
# goes to a scratch corpus in the build folder, never into the seeds. An
# input that runs longer than the time-out is a hang and fails the target.
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
for target in build/fuzz/fuzz/fuzz_*; do
  [[ -f "$target" && -x "$target" ]] || continue
  name=$(basename "$target")
  scratch=build/fuzz/corpus/$name
  mkdir -p "$scratch"
  seeds=()
  [ -d "$target.seeds" ] && seeds=("$target.seeds")
  echo "-- $name"
  mkdir -p build/fuzz/artifacts
  if ! "$target" -max_total_time="${PB_FUZZ_SECONDS:-3}" -timeout="${PB_FUZZ_TIMEOUT:-30}" -print_final_stats=0 \
       -artifact_prefix=build/fuzz/artifacts/"$name"- "$scratch" "${seeds[@]}" >"$scratch.log" 2>&1; then
    tail -n 60 "$scratch.log"
    echo "fuzz target $name failed; its input is in build/fuzz/artifacts/"
    exit 1
  fi
  tail -n 1 "$scratch.log"
done

echo "== concurrency tests under ThreadSanitizer =="
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L concurrency -j "$jobs" --output-on-failure --no-tests=ignore
echo "-- again with interrupts delivered on the writing thread"
PB_KERNEL_IN_THREAD_INTERRUPTS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L concurrency -j "$jobs" --output-on-failure --no-tests=ignore

echo "== all tests under AddressSanitizer + UBSan =="
cmake --preset asan >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure
