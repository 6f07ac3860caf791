#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the
# full build (with the windows, offscreen) one test per process, then each
# test binary whole and shuffled, the full build again (windows included)
# under AddressSanitizer and UndefinedBehaviorSanitizer, the trading and web
# tests (the threaded part) under ThreadSanitizer, and the parser fuzz run.
# Warnings in src/ and tests/ are errors here. Each run's whole output goes
# to a log file in its build folder; the screen gets the summaries, the
# failures and the time of each step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
JOBS="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# Each run's summary is printed again at the end, so the closing lines show
# that (and which) tests ran, with the time each step took.
SUMMARY="$(mktemp)"
trap 'rm -f "$SUMMARY"' EXIT
FAILED=0
STEP_START=$SECONDS
step_done() {  # label
  echo "$1: $((SECONDS - STEP_START)) s" >> "$SUMMARY"
  STEP_START=$SECONDS
}
# Configures and builds quietly: the output goes to <dir>/build.log, and
# only its end is printed when the build fails.
build() {  # build dir, cmake configure arguments...; then KORVEX_TARGETS (optional) to build
  local dir="$1"
  shift
  mkdir -p "$dir"
  if ! { cmake -G Ninja -S . -B "$dir" "$@" && cmake --build "$dir" -j"$JOBS" ${KORVEX_TARGETS:+--target $KORVEX_TARGETS}; } \
      > "$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "build of $dir failed (log: $dir/build.log)"
    exit 1
  fi
}
# Every test of the build dir as its own ctest entry, each with its time
# limit. The output goes to <dir>/ctest.log; printed are the summary and,
# for each failed test, its own output.
run_ctest() {  # label, build dir, more ctest arguments (environment: put before the call)
  local label="$1" dir="$2" log="$2/ctest.log" rc=0
  shift 2
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" "$@") > "$log" 2>&1 || rc=$?
  echo "== $label (log: $log)"
  # A failed test's output follows its result line, up to the next test's.
  awk '/\*\*\*(Failed|Timeout|Exception|Not Run)/ {show = 1}
       /^ *(Start +[0-9]+:|[0-9]+\/[0-9]+ Test +#[0-9]+:.*Passed)|tests (passed|failed)/ {show = 0}
       show' "$log" | head -n 400
  grep -E "tests passed|tests failed|Total Test time" "$log" || true
  sed -n '/The following tests FAILED/,/^Errors while running/p' "$log"
  { echo "== $label"; grep -E "tests passed|tests failed" "$log" || echo "ctest did not finish (exit $rc)"; } >> "$SUMMARY"
  [ "$rc" -eq 0 ] || FAILED=1
  step_done "   run"
}

# CI builds for checking, not for speed or debugging: light optimisation and
# line tables only keep the compile time of two full builds within bounds.
build build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DKORVEX_BENCH=ON -DKORVEX_WERROR=ON
step_done "build"
run_ctest "tests" build

# Every test must hold in any order, beside the others of its binary: each
# binary whole, shuffled, all binaries side by side. The seed is printed, so
# a failure can be replayed with --gtest_shuffle --gtest_random_seed=<seed>.
SEED="${KORVEX_TEST_SEED:-$((RANDOM % 99999 + 1))}"
echo "== tests, each binary shuffled (seed $SEED)" | tee -a "$SUMMARY"
shuffled_rc=0
pids=()
for binary in build/tests/*_tests; do
  timeout 900 "$binary" --gtest_shuffle --gtest_random_seed="$SEED" > "$binary.shuffled.log" 2>&1 &
  pids+=("$!")
done
i=0
for binary in build/tests/*_tests; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  i=$((i + 1))
  line="$(basename "$binary"): $(grep -E '^\[  PASSED  \]' "$binary.shuffled.log" | tail -n 1 || true)"
  if [ "$rc" -ne 0 ]; then
    shuffled_rc=1
    line="$line FAILED (exit $rc, log: $binary.shuffled.log)"
    grep -E '^\[  FAILED  \]|Failure$' "$binary.shuffled.log" | head -n 40 || true
  fi
  echo "$line"
  echo "   $line" >> "$SUMMARY"
done
[ "$shuffled_rc" -eq 0 ] || FAILED=1
step_done "   run"

# The windows too: their tests drive the pages, the boxes and the close the
# trader drives, offscreen, with leak detection on. No leak suppression is
# needed: Qt and fontconfig report nothing here, so every leak is ours.
build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O0 -g1" -DKORVEX_GUI=ON -DKORVEX_SANITIZE=ON \
      -DKORVEX_WERROR=ON
step_done "build-asan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan

# Alerts, follow-ups, the watcher and the listener run on many threads that
# share the account and task records: a data race there is a lost or doubled
# order, so those tests also run under the race detector. The windows stay
# out: the distribution's Qt is not built with ThreadSanitizer, so its own
# atomics and locks are invisible to it and it reports races inside Qt that
# are none; the window thread's handovers are checked by the tests above.
KORVEX_TARGETS="trading_tests web_tests" build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g1" \
      -DKORVEX_GUI=OFF -DKORVEX_TSAN=ON -DKORVEX_WERROR=ON
step_done "build-tsan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest "trading and web tests under ThreadSanitizer" build-tsan -L '^(trading|web)$'

if [ -f tests/fuzz/CMakeLists.txt ]; then
  KORVEX_TARGETS=fuzz_targets build build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS="-O1 -g" -DKORVEX_GUI=OFF -DKORVEX_FUZZ=ON
  step_done "build-fuzz"
  bash tests/fuzz/run.sh build-fuzz
  step_done "fuzz run"
fi

echo
echo "== summary"
cat "$SUMMARY"
exit "$FAILED"
