#!/usr/bin/env bash
# Installs every build and test dependency, builds, runs the whole test suite, then builds the Debian
# package from the same build and checks it (scripts/package_check.sh: install, run, validate, purge).
# The test servers are started and stopped by the suite itself (CTest fixtures).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORAN_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build-test
cd build-test
ctest --output-on-failure -j2 "$@"
cd ..

scripts/package_check.sh build-test

# A short run of every fuzz target over its seed corpus.
scripts/fuzz.sh 20
