#!/usr/bin/env bash
# 50 opening alerts at once (bench_opening_burst), this tree against the same
# benchmark built at an older commit, run in turns in the same session:
#
#   bench/run_opening_burst.sh BUILD_DIR [REF_COMMIT] [-- bench options]
#
# BUILD_DIR is a build with -DKORVEX_BENCH=ON (Release for real figures);
# bench_opening_burst is built there. REF_COMMIT (default bf1997b: the last
# commit before an order's row was committed ahead of its request) is
# exported with `git archive` into BUILD_DIR/opening-ref/src (once), this tree's
# benchmark files (bench/CMakeLists.txt, bench_support.h, receiving_road.h,
# opening_burst.cpp) are copied over its own, and it is built in
# BUILD_DIR/opening-ref/build with BUILD_DIR's build type, flags and compiler
# launcher, without the windows. Both then run RUNS times each (default 3),
# in turns; printed: each run's p50 of first alert -> last order, their
# medians and the ratio of this tree's to the reference's.
#
# LOAD=N runs N busy loops beside the runs (the figure "under load"); the
# script ends them. RUNS=N changes the number of runs.
set -euo pipefail
BUILD="$(cd "${1:?usage: $0 BUILD_DIR [REF_COMMIT] [-- bench options]}" && pwd)"
shift
REF_COMMIT=bf1997b
if [ $# -gt 0 ] && [ "$1" != "--" ]; then REF_COMMIT="$1"; shift; fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then shift; fi
BENCH_ARGS=("$@")
RUNS="${RUNS:-3}"
LOAD="${LOAD:-0}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
REF="$BUILD/opening-ref"

cache_value() {  # name -> its value in BUILD_DIR's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"
}

echo "== building bench_opening_burst in $BUILD"
cmake --build "$BUILD" -j4 --target bench_opening_burst

echo "== building the reference at $REF_COMMIT in $REF"
# Exported once per commit; a later run rebuilds only what changed.
REF_SHA="$(git -C "$ROOT" rev-parse "$REF_COMMIT^{commit}")"
if [ "$(cat "$REF/src/.ref-commit" 2>/dev/null)" != "$REF_SHA" ]; then
  rm -rf "$REF/src" "$REF/build"
  mkdir -p "$REF/src"
  git -C "$ROOT" archive "$REF_SHA" | tar -x -C "$REF/src"
  echo "$REF_SHA" > "$REF/src/.ref-commit"
fi
for f in CMakeLists.txt bench_support.h receiving_road.h opening_burst.cpp; do
  cmp -s "$ROOT/bench/$f" "$REF/src/bench/$f" || cp "$ROOT/bench/$f" "$REF/src/bench/$f"
done
cmake -G Ninja -S "$REF/src" -B "$REF/build" -DKORVEX_BENCH=ON -DKORVEX_GUI=OFF \
      -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" \
      -DCMAKE_CXX_FLAGS_RELEASE="$(cache_value CMAKE_CXX_FLAGS_RELEASE)" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$(cache_value CMAKE_CXX_COMPILER_LAUNCHER)" > "$REF/configure.log"
cmake --build "$REF/build" -j4 --target bench_opening_burst

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
for _ in $(seq "$LOAD"); do
  bash -c 'while :; do :; done' &
  PIDS+=($!)
done

run() {  # executable -> its p50 of first alert -> last order
  local out
  out="$("$1" "${BENCH_ARGS[@]}")"
  echo "$out" >&2
  echo "$out" | sed -n 's/^opening_burst last_order_p50_ms=\([0-9.]*\).*/\1/p'
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

CURRENT=()
REFERENCE=()
echo "== $RUNS runs each, in turns, $LOAD busy loop(s) beside them"
for _ in $(seq "$RUNS"); do
  CURRENT+=("$(run "$BUILD/bench/bench_opening_burst")")
  REFERENCE+=("$(run "$REF/build/bench/bench_opening_burst")")
done
CUR_MEDIAN="$(printf '%s\n' "${CURRENT[@]}" | median)"
REF_MEDIAN="$(printf '%s\n' "${REFERENCE[@]}" | median)"
echo
echo "first alert -> last order, p50 of each run:"
echo "  this tree : ${CURRENT[*]} ms   median $CUR_MEDIAN ms"
echo "  $REF_COMMIT   : ${REFERENCE[*]} ms   median $REF_MEDIAN ms   (reference)"
awk -v c="$CUR_MEDIAN" -v r="$REF_MEDIAN" 'BEGIN {
  printf "ratio: %.2f x the reference (goal: no slower, <= 1.0 within noise)\n", c / r
}'
