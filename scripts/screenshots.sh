#!/usr/bin/env bash
# Screenshots of every page and the main dialogs in German, Arabic and Japanese, written to
# docs/screenshots/<language>/. They come from the test that builds every page and dialog in the 18
# languages, rendered offscreen with the fonts that "scripts/setup.sh --build" installs.
# Usage: scripts/screenshots.sh [build folder, default build-test configured with -DVELLORAN_TESTS=ON]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-test}
cmake --build "$build" --target text_fit_test
QT_QPA_PLATFORM=offscreen \
    VELLORAN_SOURCE_DIR="$root" \
    VELLORAN_UPDATES_URL=https://127.0.0.1:9/updates.json \
    VELLORAN_SCREENSHOT_DIR="$root/docs/screenshots" \
    "$build/tests/text_fit_test" every_page_and_dialog_fits >/dev/null
echo "Screenshots in $root/docs/screenshots/{de,ar,ja}"
