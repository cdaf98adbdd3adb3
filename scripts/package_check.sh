#!/usr/bin/env bash
# Builds the Debian package and checks it on this machine: lintian, then install, both programs from
# /usr/bin (the window under Xvfb), the desktop entry, the AppStream metainfo, the manual page, the bash
# completion and the systemd units, then purge and check that none of its files is left.
#   scripts/package_check.sh [BUILD_DIR]   (default build-pkg; the build is configured with the /usr prefix)
# Needs root (it installs the package) and refuses to run while a velloran package is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Inside the X session of tests/app/tray_session.sh: start the installed window, wait for it, check its
# class against the desktop entry and that it read its files from the installed folders.
if [[ ${1:-} == --window ]]; then
    work=$2
    export APPDATA=$work/data HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
    export VELLORAN_LOCK_FILE=$work/velloran.lock VELLORAN_UPDATES_URL=https://127.0.0.1:9/updates.json
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    strace -f -qq -e trace=openat -e status=successful -o "$work/opened" /usr/bin/velloran &
    pid=$!
    window=
    for _ in $(seq 300); do
        window=$(xwininfo -root -tree | awk '/"Velloran": \(/ && !found { print $1; found = 1 }')
        [[ -n $window ]] && break
        sleep 0.1
    done
    wm_class=$([[ -n $window ]] && xprop -id "$window" WM_CLASS || true)
    # strace ignores SIGTERM; ending the program it runs ends it too.
    kill $(cat /proc/"$pid"/task/"$pid"/children) 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [[ -n $window ]] || { echo "the window did not appear" >&2; exit 1; }
    wanted=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/velloran.desktop)
    echo "window $window: $wm_class"
    [[ $wm_class == *"\"$wanted\""* ]] || { echo "WM_CLASS does not match StartupWMClass=$wanted" >&2; exit 1; }
    for file in /usr/share/velloran/locales/en.json /usr/share/velloran/velloran_icon.ico; do
        grep -q "\"$file\"" "$work/opened" || { echo "the window did not read $file" >&2; exit 1; }
    done
    exit 0
fi

build=${1:-build-pkg}
[[ $(id -u) -eq 0 ]] || { echo "$0: run as root (it installs the package)" >&2; exit 2; }
if dpkg-query -W -f='${Status}' velloran 2>/dev/null | grep -q "installed"; then
    echo "$0: a velloran package is installed; remove it first" >&2
    exit 2
fi

configure=(-G Ninja -DCMAKE_INSTALL_PREFIX=/usr)
[[ -f $build/CMakeCache.txt ]] || configure+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORAN_TESTS=OFF)
cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j2
rm -f "$build"/velloran_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velloran_*.deb)
echo "== $deb"
dpkg-deb -c "$deb" | awk '{ print $1, $6 }'

work=$(mktemp -d)
cleanup() {
    dpkg -P velloran >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== lintian"
status=0
lintian --fail-on error "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian" || echo "no errors or warnings"
((status == 0)) || { echo "lintian failed" >&2; exit 1; }

# Every file and every folder of its own (share/velloran, doc/velloran) must be gone after the purge.
# Shared folders may stay: other packages' triggers write caches into them.
dpkg-deb -c "$deb" | awk '/^-/ || $6 ~ /velloran\/$/ { sub(/\/$/, "", $6); print substr($6, 2) }' >"$work/files"

dpkg -i "$deb" >/dev/null

echo "== velloran-backup --help"
/usr/bin/velloran-backup --help >"$work/help"
head -n 2 "$work/help"

echo "== man velloran-backup"
MANWIDTH=100 man --warnings velloran-backup >"$work/man" 2>"$work/man-warnings"
if [[ -s $work/man-warnings ]]; then
    cat "$work/man-warnings" >&2
    exit 1
fi
head -n 4 "$work/man"
grep -q "velloran-backup backup" "$work/man"
MANWIDTH=100 man --warnings velloran >/dev/null

echo "== bash completion"
completed=$(bash -c 'source /usr/share/bash-completion/completions/velloran-backup
    COMP_WORDS=(velloran-backup restore --t); COMP_CWORD=2; _velloran_backup; echo "${COMPREPLY[*]}"')
echo "velloran-backup restore --t<TAB>: $completed"
[[ $completed == "--target --to" ]]

echo "== desktop-file-validate"
desktop-file-validate /usr/share/applications/velloran.desktop
echo "no problems"

echo "== appstreamcli validate --no-net"
appstreamcli validate --no-net /usr/share/metainfo/app.velloran.velloran.metainfo.xml

echo "== systemd-analyze verify"
if command -v systemd-analyze >/dev/null; then
    mkdir -m 700 "$work/run"
    XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify /usr/lib/systemd/user/velloran-backup.service \
        /usr/lib/systemd/user/velloran-backup.timer
    echo "no problems"
else
    echo "skipped: systemd-analyze is not installed"
fi

echo "== the window under Xvfb"
tests/app/tray_session.sh "$root/scripts/package_check.sh" --window "$work"

echo "== purge"
dpkg -P velloran >/dev/null
left=0
while read -r path; do
    if [[ -e $path ]]; then
        echo "left behind: $path" >&2
        left=1
    fi
done <"$work/files"
((left == 0))
echo "nothing left behind"
echo "package check passed"
