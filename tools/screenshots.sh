#!/usr/bin/env bash
# Draws the README's pictures of the windows into docs/: the program's own
# widgets with a sample account and task, rendered offscreen (no display
# needed). Run it again whenever a window changes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh run
cmake -S . -B build-shots -DCMAKE_BUILD_TYPE=Release -DKORVEX_TESTS=OFF -DKORVEX_SCREENSHOTS=ON
cmake --build build-shots -j"$(nproc)" --target korvex_screenshots
QT_QPA_PLATFORM=offscreen build-shots/tools/screenshots/korvex_screenshots docs
