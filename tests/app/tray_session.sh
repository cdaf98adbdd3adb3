#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb on the first free display number) with a tray host
# (trayer) on it, and takes both down afterwards. Usage: tray_session.sh <command> [args...]
set -euo pipefail

work=$(mktemp -d)
xvfb_pid=""
trayer_pid=""
cleanup() {
    [[ -n $trayer_pid ]] && kill "$trayer_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.05
done
if [[ ! -s $work/display ]]; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

trayer --edge bottom --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
    >"$work/trayer.log" 2>&1 &
trayer_pid=$!

# The command waits for the tray itself (it appears a moment after trayer starts).
"$@"
