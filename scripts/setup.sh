#!/usr/bin/env bash
# Installs what Velloran needs on Debian 12: "--build" for building and running it and its Debian
# package, "--test" adds everything the test suite and its servers need and the package check's tools.
# Installs only what is missing.
set -euo pipefail

build_pkgs=(
    cmake ninja-build g++ pkg-config ccache
    qt6-base-dev libgl-dev qt6-translations-l10n
    libzip-dev zlib1g-dev nlohmann-json3-dev libsodium-dev libssl-dev
    libcurl4-openssl-dev libgmime-3.0-dev libxml2-dev
    fonts-dejavu-core fonts-noto-core fonts-symbola fonts-wqy-microhei
    librsvg2-bin icoutils dpkg-dev
)
test_pkgs=(
    libgtest-dev libgmock-dev libbenchmark-dev
    zip unzip python3 time xvfb xauth trayer
    pigz 7zip
    openssl
    clang libclang-rt-14-dev
    mariadb-server mariadb-client
    dovecot-imapd dovecot-pop3d
    rclone openssh-server openssh-client curl
    man-db desktop-file-utils appstream lintian strace x11-utils python3-aiosmtpd
)

want=("${build_pkgs[@]}")
case "${1:---build}" in
    --build) ;;
    --test) want+=("${test_pkgs[@]}") ;;
    *) echo "usage: $0 [--build|--test]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

# The S3 server of the tests runs on Node.js. A Node.js from elsewhere (NodeSource's nodejs brings its own
# npm and conflicts with Debian's npm package) serves as well as Debian's.
if [[ ${1:-} == --test ]] && ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests' S3 server: the npm package s3rver in a folder of the checkout (.cache is not tracked).
if [[ ${1:-} == --test ]]; then
    root=$(cd "$(dirname "$0")/.." && pwd)
    if [[ ! -x $root/.cache/node/node_modules/.bin/s3rver ]]; then
        echo "Installing s3rver into $root/.cache/node" >&2
        npm install --prefix "$root/.cache/node" --no-audit --no-fund --silent s3rver@3.7.1
    fi
fi
