#!/usr/bin/env bash
# Times velloran-backup side by side with the standard tools on a generated developer-like tree
# (about 20,000 files, 400 MB) and prints each ratio (velloran / reference; lower is better).
# Build first with -DVELLORAN_BENCH=ON. Needs zip, unzip and GNU time (/usr/bin/time).
# Usage: bench/file_backup.sh [BUILD_DIR] [WORK_DIR] [RUNS]
set -euo pipefail

build=$(realpath "${1:-build}")
work=${2:-/tmp/velloran-bench}
runs=${3:-3}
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

# Wall seconds of one command (its output is dropped).
seconds() {
    /usr/bin/time -f %e -o "$work/.time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    cat "$work/.time"
}
median() { awk 'NF' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() { # label, A seconds list, B seconds list, A name, B name, goal
    local a b
    a=$(tr ' ' '\n' <<<"$2" | median)
    b=$(tr ' ' '\n' <<<"$3" | median)
    awk -v l="$1" -v a="$a" -v b="$b" -v an="$4" -v bn="$5" -v g="$6" \
        'BEGIN { printf "%-26s %-16s %7.2f s   %-30s %7.2f s   ratio %5.2f   (goal %s)\n", l, an, a, bn, b, a / b, g }'
}

full_a="" full_b="" inc_a="" inc_b="" res_a="" res_b="" fold_a="" fold_b=""
rm -rf appdata target ref.zip
for i in $(seq "$runs"); do
    rm -rf appdata target ref.zip
    full_a+="$(seconds "$vb" backup --target target --level 6 tree) "
    full_b+="$(seconds sh -c 'zip -r -q -6 ref.zip tree && unzip -tqq ref.zip') "
done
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
echo "tree: $(find tree -type f | wc -l) files, $(du -sm tree | cut -f1) MB; medians of $runs runs; $(nproc) cores"
report "full ZIP backup, level 6" "$full_a" "$full_b" "velloran-backup" "zip -r -q -6 + unzip -tqq" "<= 1.0"
report "incremental, 1 change" "$inc_a" "$inc_b" "velloran-backup" "find -newer" "<= 1.5"
report "restore" "$res_a" "$res_b" "velloran-backup" "unzip -q" "<= 1.0"
report "folder copy" "$fold_a" "$fold_b" "velloran-backup" "cp -a" "<= 1.2"
awk -v l="$(tr ' ' '\n' <<<"$ls_a" | median)" 'BEGIN { printf "%-26s %.2f s  (goal < 1 s)\n", "ls, newest of a chain of 10", l }'
awk -v a="$list_bytes" -v b="$zip_bytes" -v c="$folder_list_bytes" -v d="$folder_bytes" 'BEGIN {
    printf "%-26s %d bytes: %.2f %% of the ZIP item, %.2f %% of the folder item  (goal < 2 %%)\n",
        "file list", a, 100 * a / b, 100 * c / d }'

mkdir -p big
[[ -f big/big.bin ]] || "$gen" --big-file big/big.bin 2048
rm -rf mtarget
/usr/bin/time -f "%e %M" -o .mem "$vb" backup --target mtarget --level 6 big >/dev/null 2>&1
read -r secs kb <.mem
awk -v s="$secs" -v k="$kb" 'BEGIN { printf "%-26s peak memory %.1f MB, %.1f s  (goal < 64 MB)\n", "one 2 GB file, ZIP", k / 1024, s }'
rm -rf mtarget
