#!/bin/bash
# test.sh: builds and runs every test.
#   1. fuzz smoke runs (clang + libFuzzer), when clang is available; the
#      clang build also checks the lock contracts (-Wthread-safety)
#   2. the threaded tests (label concurrency) under ThreadSanitizer
#   3. the normal build (assertions on)        -> build/
#   4. AddressSanitizer + UndefinedBehaviorSanitizer build
# Every phase runs even when an earlier one failed; the exit status is
# non-zero when any phase failed.  The output ends with CTest's summary.
set -u
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
status=0
failed=""

configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$JOBS"
}

run_phase() { # name, dir, ctest args, cmake args...
  local name=$1 dir=$2 ctargs=$3; shift 3
  echo "=== $name ==="
  mkdir -p "$dir"
  if ! configure_build "$dir" "$@"; then
    status=1; failed="$failed $name(build)"; return
  fi
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" $ctargs) 2>&1 | tee "$dir.ctest.log"
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    status=1; failed="$failed $name"
  fi
  local line
  line=$(grep -E 'tests passed|No tests were found' "$dir.ctest.log" | tail -1)
  summaries+=("$name: ${line:-no summary}")
  last_summary=$line
}
summaries=()
last_summary=""

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

if command -v clang++ >/dev/null 2>&1 && [ "${CORVID_SKIP_FUZZ:-0}" != 1 ]; then
  run_phase "fuzz smoke (clang, libFuzzer)" build-fuzz "-L fuzz" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCORVID_FUZZ=ON \
    -DCORVID_FUZZ_SECONDS="${CORVID_FUZZ_SECONDS:-30}"
else
  echo "=== fuzz smoke skipped (no clang) ==="
fi
# Under ThreadSanitizer: the threaded programs, chosen by their label
# (concurrency and e2e-concurrency, tests/CMakeLists.txt).
run_phase "ThreadSanitizer (concurrency tests)" build-tsan "-L concurrency" \
  -DCORVID_SANITIZE=tsan -DCORVID_BENCH=OFF
run_phase "normal build" build "" -DCORVID_SANITIZE=none
run_phase "AddressSanitizer + UndefinedBehaviorSanitizer" build-asan "" \
  -DCORVID_SANITIZE=asan-ubsan -DCORVID_BENCH=OFF

echo "=== summary ==="
for s in "${summaries[@]}"; do echo "$s"; done
if [ $status -ne 0 ]; then
  echo "FAILED phases:$failed"
fi
# The last line is the final phase's CTest summary.
echo "$last_summary"
exit $status
