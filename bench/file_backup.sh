#!/usr/bin/env bash
# Times velloran-backup side by side with the standard tools on a generated developer-like tree
# (about 20,000 files, 400 MB) and prints each ratio (velloran / reference; lower is better): the median
# of the ratios of paired runs, each pair run back to back, so that load from other programs hits both.
# The full ZIP backup runs with --jobs 1 and with all cores, against zip -6 + unzip -tqq and against
# tar | pigz -6 -p2 (what Deflate level 6 does on two cores). Peak memory: the tree and one 4.5 GB file.
# Build first with -DVELLORAN_BENCH=ON. Needs zip, unzip, pigz and GNU time (/usr/bin/time).
# Usage: bench/file_backup.sh [BUILD_DIR] [WORK_DIR] [RUNS] [BIG_FILE_MB]
set -euo pipefail

build=$(realpath "${1:-build}")
work=${2:-/tmp/velloran-bench}
runs=${3:-3}
big_mb=${4:-4608}
vb=$build/cli/velloran-backup
gen=$build/bench/make_dev_tree
mkdir -p "$work"
work=$(realpath "$work")
cd "$work"
export APPDATA=$work/appdata

if [[ ! -d tree ]]; then
    echo "generating the tree..." >&2
    "$gen" tree 42 >&2
fi
tar cf - tree | cat >/dev/null # warm the page cache
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Wall seconds of one command (its output is dropped); with a file name, its peak memory (KB) goes there.
seconds() {
    local mem=/dev/null
    [[ $1 == --mem=* ]] && { mem=${1#--mem=}; shift; }
    /usr/bin/time -f "%e %M" -o "$work/.time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    read -r secs kb <"$work/.time"
    echo "$kb" >>"$mem"
    echo "$secs"
}
median() { awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratios() { paste -d' ' <(tr ' ' '\n' <<<"$1" | sed '/^$/d') <(tr ' ' '\n' <<<"$2" | sed '/^$/d') | awk '{ print $1 / $2 }'; }
report() { # label, A seconds list, B seconds list, A name, B name, goal
    local a b r
    a=$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | median)
    b=$(tr ' ' '\n' <<<"$3" | sed '/^$/d' | median)
    r=$(ratios "$2" "$3" | median)
    awk -v l="$1" -v a="$a" -v b="$b" -v an="$4" -v bn="$5" -v g="$6" -v r="$r" \
        'BEGIN { printf "%-26s %-22s %7.2f s   %-26s %7.2f s   ratio %5.2f   (goal %s)\n", l, an, a, bn, b, r, g }'
}
peak() { awk -v l="$1" '{ if ($1 > m) m = $1 } END { printf "%-26s peak memory %.1f MB\n", l, m / 1024 }' "$2"; }

one_a="" all_a="" zip_b="" pigz_b="" inc_a="" inc_b="" res_a="" res_b="" fold_a="" fold_b=""
rm -rf appdata target ref.zip ref.tgz .mem1 .memN
for i in $(seq "$runs"); do
    rm -rf appdata target target1 ref.zip ref.tgz
    one_a+="$(seconds --mem=.mem1 "$vb" backup --target target1 --level 6 --jobs 1 tree) "
    all_a+="$(seconds --mem=.memN "$vb" backup --target target --level 6 tree) "
    zip_b+="$(seconds sh -c 'zip -r -q -6 ref.zip tree && unzip -tqq ref.zip') "
    pigz_b+="$(seconds sh -c 'tar cf - tree | pigz -6 -p2 >ref.tgz') "
done
rm -rf target1 ref.tgz
archive=$(ls target)

for i in $(seq "$runs"); do
    touch .stamp
    sleep 1
    echo "// changed $i" >>tree/src/mod0/part0/file0.cpp
    rm -rf "inc$i"
    mkdir "inc$i"
    ln "target/$archive" "inc$i/" # the previous item, whose file list the run reads
    inc_a+="$(seconds "$vb" backup --incremental --target "inc$i" --level 6 tree) "
    inc_b+="$(seconds find tree -newer .stamp) "
    ls "inc$i" | grep -q '_inc\.zip$' || { echo "the incremental run wrote no _inc item" >&2; exit 1; }
    rm -rf "inc$i"
done

# A chain of ten items (stamps renamed apart): listing the tree of the newest reads its file list only.
rm -rf chain
mkdir chain
cp "target/$archive" chain/tree_2000-01-01_00-00.zip
for n in 1 2 3 4 5 6 7 8 9; do
    echo "// chain $n" >>"tree/src/mod$n/part0/file0.cpp"
    "$vb" backup --incremental --target chain --level 6 tree >/dev/null 2>&1
    made=$(ls chain | grep -v '^tree_2000-')
    mv "chain/$made" "chain/tree_2000-01-01_00-0${n}_inc.zip"
done
ls_a=""
for i in $(seq "$runs"); do
    ls_a+="$(seconds "$vb" ls --target chain tree_2000-01-01_00-09_inc.zip) "
done
list_bytes=$(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo(".velloran-files.gz").compress_size)' "target/$archive")
zip_bytes=$(stat -c %s "target/$archive")
rm -rf chain

for i in $(seq "$runs"); do
    rm -rf restA restB
    res_a+="$(seconds "$vb" restore --target target --to restA "$archive") "
    res_b+="$(seconds unzip -q ref.zip -d restB) "
done
diff -rq restA restB/tree >/dev/null || echo "note: the restored trees differ (the changed file)" >&2
rm -rf restA restB

for i in $(seq "$runs"); do
    rm -rf ftarget cpB
    fold_a+="$(seconds "$vb" backup --full --folder --target ftarget tree) "
    fold_b+="$(seconds cp -a tree cpB) "
done
folder_list_bytes=$(stat -c %s ftarget/*/.velloran-files.gz)
folder_bytes=$(du -sb ftarget | cut -f1)
rm -rf ftarget cpB target ref.zip

echo
echo "tree: $(find tree -type f | wc -l) files, $(du -sm tree | cut -f1) MB; medians of $runs runs; $(nproc) cores;" \
    "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
report "full ZIP, --jobs 1" "$one_a" "$zip_b" "velloran-backup" "zip -6 + unzip -tqq" "<= 1.0"
report "full ZIP, all cores" "$all_a" "$zip_b" "velloran-backup" "zip -6 + unzip -tqq" "<= 0.60"
report "full ZIP, --jobs 1" "$one_a" "$pigz_b" "velloran-backup" "tar | pigz -6 -p2" "-"
report "full ZIP, all cores" "$all_a" "$pigz_b" "velloran-backup" "tar | pigz -6 -p2" "<= 1.15"
report "incremental, 1 change" "$inc_a" "$inc_b" "velloran-backup" "find -newer" "<= 1.5"
report "restore" "$res_a" "$res_b" "velloran-backup" "unzip -q" "<= 1.0"
report "folder copy" "$fold_a" "$fold_b" "velloran-backup" "cp -a" "<= 1.2"
awk -v l="$(tr ' ' '\n' <<<"$ls_a" | median)" 'BEGIN { printf "%-26s %.2f s  (goal < 1 s)\n", "ls, newest of a chain of 10", l }'
awk -v a="$list_bytes" -v b="$zip_bytes" -v c="$folder_list_bytes" -v d="$folder_bytes" 'BEGIN {
    printf "%-26s %d bytes: %.2f %% of the ZIP item, %.2f %% of the folder item  (goal < 2 %%)\n",
        "file list", a, 100 * a / b, 100 * c / d }'

peak "tree, --jobs 1" .mem1
peak "tree, all cores" .memN

# One file larger than 4 GiB (ZIP64): memory stays bounded whatever the number of workers (level 1, as
# memory does not depend on the level and this text compresses slowly at level 6).
mkdir -p big
[[ $(stat -c %s big/big.bin 2>/dev/null) == $((big_mb * 1048576)) ]] || "$gen" --big-file big/big.bin "$big_mb"
for jobs in 1 0 8; do
    rm -rf mtarget
    /usr/bin/time -f "%e %M" -o .mem "$vb" backup --target mtarget --level 1 --jobs "$jobs" big >/dev/null 2>&1
    read -r secs kb <.mem
    [[ $jobs == 0 ]] && checked=$(unzip -tqq mtarget/*.zip >/dev/null 2>&1 && echo ", unzip -t: ok" || echo ", unzip -t: FAILED")
    awk -v s="$secs" -v k="$kb" -v j="$jobs" -v mb="$big_mb" -v c="${checked:-}" 'BEGIN {
        printf "%-26s peak memory %.1f MB, %.1f s%s  (goal < 64 MB)\n",
            sprintf("%.1f GB file, level 1, jobs %s", mb / 1024, j == 0 ? "all" : j), k / 1024, s, c }'
    checked=""
done
rm -rf mtarget
