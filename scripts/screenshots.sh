#!/usr/bin/env bash
# Screenshots of every page and the main dialogs in German, Arabic and Japanese, written to
# docs/screenshots/<language>/, and in English to docs/screenshots/ itself. They come from the test
# that builds every page and dialog in the 18 languages, rendered offscreen with the fonts that
# "scripts/setup.sh --build" installs. The Offsite page lists the remotes of a sample rclone config.
# Usage: scripts/screenshots.sh [build folder, default build-test configured with -DVELLORAN_TESTS=ON]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-test}
cmake --build "$build" --target text_fit_test
config=/tmp/velloran-screenshots/rclone.conf
mkdir -p "$(dirname "$config")"
printf '[b2]\ntype = b2\n\n[b2-crypt]\ntype = crypt\nremote = b2:velloran-backups\n' >"$config"
RCLONE_CONFIG=$config \
QT_QPA_PLATFORM=offscreen \
    VELLORAN_SOURCE_DIR="$root" \
    VELLORAN_UPDATES_URL=https://127.0.0.1:9/updates.json \
    VELLORAN_SCREENSHOT_DIR="$root/docs/screenshots" \
    "$build/tests/text_fit_test" every_page_and_dialog_fits >/dev/null
echo "Screenshots in $root/docs/screenshots and $root/docs/screenshots/{de,ar,ja}"
