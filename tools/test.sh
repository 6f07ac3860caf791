#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the
# full build (with the windows, offscreen) in order and once more shuffled,
# the full build again (windows included) under AddressSanitizer and
# UndefinedBehaviorSanitizer, the trading and web tests (the threaded part)
# under ThreadSanitizer, and the parser fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
JOBS="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# Each ctest run's summary is printed again at the end, so the closing lines
# show that (and which) tests ran, with the time each step took.
SUMMARY="$(mktemp)"
trap 'rm -f "$SUMMARY" "$SUMMARY.run"' EXIT
STEP_START=$SECONDS
step_done() {  # label
  echo "$1: $((SECONDS - STEP_START)) s" >> "$SUMMARY"
  STEP_START=$SECONDS
}
run_ctest() {  # label, build dir, more ctest arguments (environment: put before the call)
  local label="$1" dir="$2"
  shift 2
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" "$@") | tee "$SUMMARY.run"
  { echo "== $label"; grep -E "tests passed|tests failed" "$SUMMARY.run"; } >> "$SUMMARY"
  step_done "   run"
}

# CI builds for checking, not for speed or debugging: light optimisation and
# line tables only keep the compile time of two full builds within bounds.
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DKORVEX_BENCH=ON
cmake --build build -j"$JOBS"
step_done "build"
run_ctest "tests" build
# Every test must hold in any order: the same binaries again, shuffled (the
# seed is printed, so a failure can be replayed with --gtest_random_seed).
GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=0 run_ctest "tests, shuffled" build

# The windows too: their tests drive the pages, the boxes and the close the
# trader drives, offscreen, with leak detection on. No leak suppression is
# needed: Qt and fontconfig report nothing here, so every leak is ours.
cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O0 -g1" \
      -DKORVEX_GUI=ON -DKORVEX_SANITIZE=ON
cmake --build build-asan -j"$JOBS"
step_done "build-asan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan

# Alerts, follow-ups, the watcher and the listener run on many threads that
# share the account and task records: a data race there is a lost or doubled
# order, so those tests also run under the race detector. The windows stay
# out: the distribution's Qt is not built with ThreadSanitizer, so its own
# atomics and locks are invisible to it and it reports races inside Qt that
# are none; the window thread's handovers are checked by the tests above.
cmake -G Ninja -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g1" \
      -DKORVEX_GUI=OFF -DKORVEX_TSAN=ON
cmake --build build-tsan -j"$JOBS" --target trading_tests web_tests
step_done "build-tsan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest "trading and web tests under ThreadSanitizer" build-tsan -R '^(trading|web)_tests$'

if [ -f tests/fuzz/CMakeLists.txt ]; then
  cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS="-O1 -g" -DKORVEX_GUI=OFF -DKORVEX_FUZZ=ON
  cmake --build build-fuzz -j"$JOBS" --target fuzz_targets
  step_done "build-fuzz"
  bash tests/fuzz/run.sh build-fuzz
  step_done "fuzz run"
fi

echo
echo "== summary"
cat "$SUMMARY"
