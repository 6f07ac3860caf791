#!/usr/bin/env bash
# Tries korvex-demo's windows without an OKX key: starts the fake exchange and
# DingTalk robot of the tests and korvex-demo against them, in a folder of its
# own (<build folder>/try-demo: pexor.DB, 日志/, the secret key file and the
# fakes' log), so the programs' own pexor.DB and key file stay untouched.
#
#   bash tools/try_demo.sh [build folder]     (default: build)
#
# It installs what the tests need (the fakes are theirs), configures the
# build folder as HACKING.md shows when it is not configured yet, and builds
# korvex-demo and the fakes in it. Closing the window ends the fakes too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
build="${1:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DKORVEX_BENCH=ON \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache)"
fi
cmake --build "$build" --target korvex-demo korvex_try_fakes

dir="$build/try-demo"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
# The program keeps pexor.DB beside itself: a copy of its own here.
cp "$build/src/app/korvex-demo" "$dir/korvex-demo"
if [ ! -f "$dir/pexor.DB" ]; then
  (umask 077 && sqlite3 "$dir/pexor.DB" < resources/schema.sql)
fi
# The webhook listens on port 80, which takes root or this capability.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! $SUDO setcap cap_net_bind_service=+ep "$dir/korvex-demo"; then
  echo "could not let korvex-demo bind port 80: 开始接收 will fail, the windows work" >&2
fi

fakes_log="$dir/fakes.log"
"$build/tools/try_demo/korvex_try_fakes" > "$fakes_log" 2>&1 &
fakes=$!
trap 'kill "$fakes" 2>/dev/null || true; wait "$fakes" 2>/dev/null || true' EXIT
# The fakes print their addresses first; a fake that never does has failed.
for _ in $(seq 1 100); do
  grep -q '^KORVEX_DINGTALK_BASE_URL=' "$fakes_log" && break
  if ! kill -0 "$fakes" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q '^KORVEX_DINGTALK_BASE_URL=' "$fakes_log"; then
  cat "$fakes_log" >&2
  echo "the fakes did not start" >&2
  exit 1
fi
okx="$(sed -n 's/^KORVEX_OKX_BASE_URL=//p' "$fakes_log")"
dingtalk="$(sed -n 's/^KORVEX_DINGTALK_BASE_URL=//p' "$fakes_log")"
grep '^#' "$fakes_log"
echo "what the fakes receive: tail -f $fakes_log"

XDG_CONFIG_HOME="$dir/config" KORVEX_OKX_BASE_URL="$okx" KORVEX_DINGTALK_BASE_URL="$dingtalk" \
  "$dir/korvex-demo"
