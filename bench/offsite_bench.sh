#!/usr/bin/env bash
# Times an offsite send of one 400 MB backup item (velloran-backup offsite: temporary name, rename,
# queue and log) against a plain `rclone copy` of the same file to the same local SFTP server
# (tests/fixtures/sftp.sh), run after run, and prints each pair and the ratio of the medians
# (velloran / rclone; lower is better; goal 1.1).
# The item is random data, so it weighs what the 400 MB item of bench/file_backup.sh weighs compressed.
# Usage: bench/offsite_bench.sh [BUILD_DIR] [WORK_DIR] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
work=${2:-/tmp/velloran-offsite-bench}
runs=${3:-3}
vb=$build/cli/velloran-backup
mkdir -p "$work"
work=$(realpath "$work")
cd "$work"
export APPDATA=$work/appdata

"$here/../tests/fixtures/sftp.sh" start "$work/sftp.state"
trap '"$here/../tests/fixtures/sftp.sh" stop "$work/sftp.state"' EXIT
root=$(sed -n 's/^ROOT=//p' sftp.state)
export RCLONE_CONFIG=$(sed -n 's/^RCLONE_CONF=//p' sftp.state)

item=bench_2025-01-01_00-00.zip
mkdir -p target
[[ -f target/$item ]] || head -c 400000000 /dev/urandom >"target/$item"
cat "target/$item" >/dev/null # warm the page cache

mkdir -p appdata/Velloran
printf '{"offsite_enabled": true, "offsite_remote": "sftp", "offsite_folder": "%s"}' "$root/velloran" \
    >appdata/Velloran/velloran_config.json

seconds() {
    /usr/bin/time -f %e -o "$work/.time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    cat "$work/.time"
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours="" plain=""
for i in $(seq "$runs"); do
    rm -rf "$root/velloran" "$root/plain"
    printf '{"pending": [{"target": "%s", "name": "%s"}], "sent": []}' "$work/target" "$item" \
        >appdata/Velloran/velloran_offsite.json
    o=$(seconds "$vb" offsite)
    cmp -s "target/$item" "$root/velloran/$item" || { echo "the sent item differs" >&2; exit 1; }
    p=$(seconds rclone copy "target/$item" "sftp:$root/plain")
    awk -v i="$i" -v a="$o" -v b="$p" 'BEGIN { printf "run %d  velloran-backup offsite %6.2f s   rclone copy %6.2f s   ratio %4.2f\n", i, a, b, a / b }'
    ours+="$o " plain+="$p "
done
a=$(median <<<"$ours")
b=$(median <<<"$plain")
awk -v a="$a" -v b="$b" -v n="$runs" 'BEGIN { printf "offsite send of 400 MB to SFTP  velloran-backup offsite %6.2f s   rclone copy %6.2f s   ratio %4.2f   (goal 1.1; medians of %d)\n", a, b, a / b, n }'
