#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its seed corpus for a short time.
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVELLORAN_FUZZ=ON -DVELLORAN_TESTS=OFF -DVELLORAN_GUI=OFF >/dev/null
cmake --build build-fuzz --target velloran_fuzz -j2
for fuzzer in build-fuzz/tests/fuzz/*_fuzz; do
    name=$(basename "$fuzzer")
    seeds=tests/fuzz/corpus/${name%_fuzz}
    work=$(mktemp -d)
    echo "fuzzing $name for ${seconds}s" >&2
    "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build-fuzz/$name-" -print_final_stats=1 "$work" "$seeds" 2>&1 | tail -n 12
    rm -rf "$work"
done
