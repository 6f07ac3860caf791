#!/usr/bin/env bash
# Installs the dependencies, builds both programs, prepares pexor.DB beside
# them and starts korvex.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKORVEX_TESTS=OFF
cmake --build build-release -j"$(nproc)"
for exe in korvex korvex-demo; do
  dir="build-release/src/app"
  if [ ! -f "$dir/pexor.DB" ]; then
    sqlite3 "$dir/pexor.DB" < resources/schema.sql
  fi
  # The webhook listens on port 80.
  $SUDO setcap cap_net_bind_service=+ep "$dir/$exe" || true
done
exec build-release/src/app/korvex
