#!/usr/bin/env bash
# MySQL dump benchmark: wall time and peak memory of `velloran-backup mysql` against
# `mysqldump ... | gzip -9 > file`, on a throwaway MariaDB filled with about SIZE MB of rows.
#
#   bench/mysql_dump_bench.sh [BUILD_DIR]        (default: build)
#   BENCH_SIZES="64 256 1024"                    sizes in MB, run in turn on a growing table (default 1024)
#
# Peak memory is the largest resident set of the measured process tree (GNU time's %M), which
# includes mysqldump itself. Filling 1 GB takes several minutes on two cores.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cli=$build/cli/velloran-backup
[[ -x $cli ]] || { echo "no $cli: build first" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "needs GNU time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velloran-dump-bench-XXXXXX")
state=$work/mariadb.state
cleanup() {
    "$root/tests/fixtures/mariadb.sh" stop "$state" || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "starting MariaDB ..." >&2
"$root/tests/fixtures/mariadb.sh" start "$state"
socket=$(sed -n 's/^SOCKET=//p' "$state")
port=$(sed -n 's/^PORT=//p' "$state")
sql() { mariadb --no-defaults --socket="$socket" -uroot "$@"; }

sql <<'SQL'
CREATE DATABASE benchdb;
CREATE USER 'bench'@'127.0.0.1';
GRANT ALL ON benchdb.* TO 'bench'@'127.0.0.1';
GRANT SELECT ON mysql.proc TO 'bench'@'127.0.0.1';
CREATE TABLE benchdb.orders (id INT PRIMARY KEY, customer VARCHAR(40), placed DATETIME, amount DECIMAL(10,2), note TEXT);
SQL

mkdir -p "$work/appdata/Velloran" "$work/target"
cat >"$work/appdata/Velloran/velloran_config.json" <<EOF
{"target": "$work/target", "mysql_host": "127.0.0.1", "mysql_port": $port, "mysql_user": "bench",
 "mysql_password": "", "mysql_databases": ["benchdb"], "mysql_target_subdir": "dumps"}
EOF

rows=0
printf '%8s %9s %11s %11s %10s %10s %9s %9s %8s %8s %6s\n' "size_MB" "rows" "velloran_s" "pipeline_s" \
    "v_cpu_s" "p_cpu_s" "v_peakMB" "p_peakMB" "v_gz_MB" "p_gz_MB" "ratio"
for mb in ${BENCH_SIZES:-1024}; do
    want=$((mb * 1024)) # rows of about 1 KiB
    echo "filling to $mb MB ..." >&2
    while ((rows < want)); do
        n=$((want - rows < 50000 ? want - rows : 50000))
        # Hex digests and varied numbers: text that compresses about as real data does.
        sql benchdb -e "INSERT INTO orders
            SELECT seq + $rows, CONCAT('customer-', (seq + $rows) % 9973), '2025-01-01' + INTERVAL (seq % 86400) MINUTE,
                   (seq * 7919 % 100000) / 100,
                   CONCAT_WS(' ', SHA2(CONCAT(seq + $rows, 'a'), 512), SHA2(CONCAT(seq + $rows, 'b'), 512),
                             SHA2(CONCAT(seq + $rows, 'c'), 512), SHA2(CONCAT(seq + $rows, 'd'), 512),
                             SHA2(CONCAT(seq + $rows, 'e'), 512), SHA2(CONCAT(seq + $rows, 'f'), 512),
                             'order note', seq * 31 % 977)
            FROM seq_1_to_$n"
        rows=$((rows + n))
    done
    rm -rf "$work/target/dumps" "$work/pipe.sql.gz"
    sync

    APPDATA=$work/appdata /usr/bin/time -f "%e %M %U %S" -o "$work/time_v" "$cli" mysql benchdb >/dev/null
    MYSQL_PWD='' /usr/bin/time -f "%e %M %U %S" -o "$work/time_p" sh -c \
        'mysqldump --host=127.0.0.1 --port="$1" --user=bench --single-transaction --routines --triggers -- benchdb | gzip -9 >"$2"' \
        sh "$port" "$work/pipe.sql.gz"

    dump=$(ls "$work/target/dumps"/benchdb_*.sql.gz)
    raw=$(gzip -dc "$dump" | wc -c)
    read -r v_s v_kb v_user v_sys <"$work/time_v"
    read -r p_s p_kb p_user p_sys <"$work/time_p"
    v_gz=$(stat -c %s "$dump")
    p_gz=$(stat -c %s "$work/pipe.sql.gz")
    awk -v mb="$((raw / 1048576))" -v rows="$rows" -v vs="$v_s" -v ps="$p_s" -v vk="$v_kb" -v pk="$p_kb" \
        -v vg="$v_gz" -v pg="$p_gz" -v vu="$v_user" -v vy="$v_sys" -v pu="$p_user" -v py="$p_sys" 'BEGIN {
            printf "%8d %9d %11.2f %11.2f %10.2f %10.2f %9.1f %9.1f %8.1f %8.1f %6.2f\n", mb, rows, vs, ps, vu + vy, pu + py,
                vk / 1024, pk / 1024, vg / 1048576, pg / 1048576, (ps > 0 ? vs / ps : 0) }'
done
echo "ratio = velloran wall time / pipeline wall time; cpu = user + system time of the whole process tree;" >&2
echo "peak = largest resident set in the tree (mysqldump included); size_MB = uncompressed dump" >&2
