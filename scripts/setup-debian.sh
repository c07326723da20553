#!/bin/sh
# Installs the Debian 12 packages that building, running and testing Tavolin need.
# Idempotent: does nothing when every package is already installed.
set -eu

packages="
qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libgl-dev
libquazip1-qt6-dev libqrcodegencpp-dev libssl-dev zlib1g-dev libsimdjson-dev
cmake ninja-build g++ pkg-config libsqlite3-dev
g++-mingw-w64-x86-64-posix
clang libclang-rt-14-dev
fonts-wqy-microhei qt6-wayland qt6-translations-l10n
curl unzip zip sqlite3 python3 zbar-tools
xvfb xauth trayer xdotool x11-utils
file dpkg-dev lintian desktop-file-utils appstream systemd help2man man-db
"

missing=""
for package in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $package" ;;
    esac
done

[ -z "$missing" ] && exit 0

echo "Installing:$missing" >&2
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
else
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
