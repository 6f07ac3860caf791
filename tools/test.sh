#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the
# full build (with the windows, offscreen) in order and once more shuffled,
# the non-GUI build under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the parser fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
JOBS="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# Each ctest run's summary is printed again at the end, so the closing lines
# show that (and which) tests ran.
SUMMARY="$(mktemp)"
trap 'rm -f "$SUMMARY"' EXIT
run_ctest() {  # label, build dir, then environment assignments for ctest
  local label="$1" dir="$2"
  shift 2
  (cd "$dir" && env "$@" ctest --output-on-failure -j"$JOBS") | tee "$SUMMARY.run"
  { echo "== $label"; grep -E "tests passed|tests failed|Total Test time" "$SUMMARY.run"; } >> "$SUMMARY"
  rm -f "$SUMMARY.run"
}

# CI builds for checking, not for speed or debugging: light optimisation and
# line tables only keep the compile time of two full builds within bounds.
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DKORVEX_BENCH=ON
cmake --build build -j"$JOBS"
run_ctest "tests" build
# Every test must hold in any order: the same binaries again, shuffled (the
# seed is printed, so a failure can be replayed with --gtest_random_seed).
run_ctest "tests, shuffled" build GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=0

cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O0 -g1" \
      -DKORVEX_GUI=OFF -DKORVEX_SANITIZE=ON
cmake --build build-asan -j"$JOBS"
run_ctest "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan \
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1

if [ -f tests/fuzz/CMakeLists.txt ]; then
  cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS="-O1 -g" -DKORVEX_GUI=OFF -DKORVEX_FUZZ=ON
  cmake --build build-fuzz -j"$JOBS" --target fuzz_targets
  bash tests/fuzz/run.sh build-fuzz
fi

echo
echo "== summary"
cat "$SUMMARY"
