#!/usr/bin/env bash
# The manual page and the bash completion say what --help says: the page renders without warnings and
# holds every word of --help; completion offers every command and each command's options.
#   docs_test.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C.UTF-8
cli=$1/cli/velloran-backup
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Words, lower-cased, without the punctuation around them.
words() { tr -s '[:space:]' '\n' | sed 's/^[("]*//; s/[.,:;)"]*$//' | tr '[:upper:]' '[:lower:]' | sort -u; }

MANWIDTH=100 man --warnings -l "$1/cli/velloran-backup.1" >"$work/page" 2>"$work/warnings"
if [[ -s $work/warnings ]]; then
    echo "man warns:" >&2
    cat "$work/warnings" >&2
    exit 1
fi
"$cli" --help | words >"$work/help-words"
words <"$work/page" >"$work/page-words"
# The usage lines are the manual's SYNOPSIS.
missing=$(comm -23 "$work/help-words" "$work/page-words" | grep -vx 'usage' || true)
if [[ -n $missing ]]; then
    echo "in --help but not in the manual page:" $missing >&2
    exit 1
fi

complete() { # words before the cursor..., then the word being completed
    bash -c 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velloran_backup; echo "${COMPREPLY[*]}"' \
        "$1/cli/velloran-backup.bash" velloran-backup "${@:2}"
}
commands=$("$cli" --help | sed -n 's/^  velloran-backup \([a-z-]*\) .*/\1/p; s/^  velloran-backup \([a-z-]*\)$/\1/p')
[[ $(complete "$1" "") == "$(echo $commands) --help" ]] || { echo "commands: $(complete "$1" "")" >&2; exit 1; }
for command in $commands; do
    options=$("$cli" "$command" --help | sed -n 's/^      \(--[a-z-]*\).*/\1/p' | sort | tr -s ' \n' ' ')
    offered=$(complete "$1" "$command" "--" | tr ' ' '\n' | { grep -vx -- '--help' || true; } | sort | tr -s ' \n' ' ')
    [[ $offered == "$options" ]] || { echo "$command: completion offers '$offered', --help lists '$options'" >&2; exit 1; }
done
echo "manual page and completion agree with --help"
