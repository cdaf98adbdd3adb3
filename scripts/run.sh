#!/usr/bin/env bash
# Installs what is missing, builds Velloran (Release) and starts its window. A second start while one
# runs brings the running window to the front instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLORAN_TESTS=OFF
cmake --build build --target velloran
exec build/velloran
