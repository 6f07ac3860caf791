#!/usr/bin/env bash
# Runs every fuzz target for a bounded time with AddressSanitizer (leak
# detection on), starting from the seed corpus. Any crash, leak or hang
# fails the run. Usage: tests/fuzz/run.sh <build dir> [seconds per target]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_target() {
  local name="$1" seeds="$2"
  local bin="$build/tests/fuzz/$name"
  if [ ! -x "$bin" ]; then
    echo "missing fuzz target $bin" >&2
    return 1
  fi
  mkdir -p "$work/$name"
  echo "== $name for ${seconds}s"
  # New inputs go to the scratch corpus; the seeds in the tree stay as they are.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=65536 \
      -artifact_prefix="$work/" -print_final_stats=1 "$work/$name" "$seeds" 2>&1 | tail -n 25
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "$name failed (exit $rc); artifacts:" >&2
    ls -l "$work" >&2
    for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -f "$f" ] && { echo "--- $f" >&2; head -c 512 "$f" | od -c | head -n 20 >&2; }
    done
    return "$rc"
  fi
}

run_target fuzz_json_parser "$here/corpus/json"
