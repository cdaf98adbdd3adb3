#!/usr/bin/env bash
# Installs what is missing, builds Velloran (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLORAN_TESTS=OFF
cmake --build build
exec build/cli/velloran-backup --help "$@"
