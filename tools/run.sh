#!/usr/bin/env bash
# Installs what building and running need, builds both programs, prepares
# pexor.DB beside them and starts korvex.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh run
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKORVEX_TESTS=OFF
cmake --build build-release -j"$(nproc)"
dir="build-release/src/app"
# pexor.DB holds the API keys and task keys: only its owner may read it.
if [ ! -f "$dir/pexor.DB" ]; then
  (umask 077 && sqlite3 "$dir/pexor.DB" < resources/schema.sql)
fi
chmod 600 "$dir/pexor.DB"
for exe in korvex korvex-demo; do
  # The webhook listens on port 80.
  $SUDO setcap cap_net_bind_service=+ep "$dir/$exe" || true
done
exec "$dir/korvex"
