#!/usr/bin/env bash
# Sets up the machine and runs the whole suite: the platform-boundary check,
# the normal build of what a newcomer's build compiles (the system's code,
# tools and benchmarks, with the system's compiler at the normal build's
# optimisation, without the debug information nothing here reads), fuzz
# targets briefly, the concurrency tests under ThreadSanitizer (with the
# kernel's default interrupt delivery and with in-thread delivery), then
# every test under ASan+UBSan. The sanitizer and fuzz builds use clang 16 and
# compile the tests. Every build treats compiler warnings as errors.
# Each phase's duration is printed when it ends, and all of them at the end,
# after CTest's summary of the full run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

phase_names=()
phase_seconds=()
phase_name=""
phase_start=0
end_phase() {
  [[ -n "$phase_name" ]] || return 0
  local took=$((SECONDS - phase_start))
  phase_names+=("$phase_name")
  phase_seconds+=("$took")
  printf -- '-- %s: %dm%02ds\n' "$phase_name" $((took / 60)) $((took % 60))
  phase_name=""
}
phase() {
  end_phase
  phase_name=$1
  phase_start=$SECONDS
  echo "== $1 =="
}
print_phase_times() {
  local status=$?
  end_phase
  echo "== phase durations on $jobs cores =="
  local i
  for i in "${!phase_names[@]}"; do
    printf '%-44s %3dm%02ds\n' "${phase_names[$i]}" $((phase_seconds[i] / 60)) $((phase_seconds[i] % 60))
  done
  printf '%-44s %3dm%02ds\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
  return $status
}
trap print_phase_times EXIT

phase "set-up"
bash scripts/setup-machine.sh

phase "platform boundary"
bash scripts/check-boundary.sh

phase "normal build"
cmake --preset check >/dev/null
cmake --build build/check -j "$jobs"

phase "fuzz build"
cmake --preset fuzz -DPB_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets

phase "fuzz runs"
# Each target runs from its checked-in seeds for a few seconds; what it finds
# goes to a scratch corpus in the build folder, never into the seeds. An
# input that runs longer than the time-out is a hang and fails the target.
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

phase "ThreadSanitizer build"
cmake --preset tsan -DPB_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests

phase "concurrency tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L concurrency -j "$jobs" --output-on-failure --no-tests=ignore
echo "-- again with interrupts delivered on the writing thread"
PB_KERNEL_IN_THREAD_INTERRUPTS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L concurrency -j "$jobs" --output-on-failure --no-tests=ignore

phase "ASan+UBSan build"
cmake --preset asan -DPB_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"

phase "all tests under ASan+UBSan"
# Each suite is a process of its own whose threads hand work to one another
# and wait much of the time: two per core keep the cores busy.
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan -j $((2 * jobs)) --output-on-failure
