#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: the full
# build (with the windows, offscreen), the non-GUI build under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the parser fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
JOBS="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# CI builds for checking, not for speed or debugging: light optimisation and
# line tables only keep the compile time of two full builds within bounds.
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DKORVEX_BENCH=ON
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS")

cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O0 -g1" \
      -DKORVEX_GUI=OFF -DKORVEX_SANITIZE=ON
cmake --build build-asan -j"$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$JOBS")

if [ -f tests/fuzz/CMakeLists.txt ]; then
  cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS="-O1 -g" -DKORVEX_GUI=OFF -DKORVEX_FUZZ=ON
  cmake --build build-fuzz -j"$JOBS" --target fuzz_targets
  bash tests/fuzz/run.sh build-fuzz
fi
