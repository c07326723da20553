#!/bin/sh
# Installs the build into a temporary prefix and checks that the programs start from there
# and find their library through the prefix, with the menu entry and the icons in place.
# Usage: install-test.sh BUILD_DIRECTORY LIBDIR [desktop]
set -eu
build=$1
libdir=$2
desktop=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
    echo "install test: $*" >&2
    exit 1
}

check_program() {
    program="$prefix/bin/$1"
    [ -x "$program" ] || fail "$1 is not installed"
    # The library must come from the prefix, not from the build tree.
    ldd "$program" | grep -q "libintake.* => $prefix/bin/../$libdir/libintake" ||
        fail "$1 does not find libintake in the prefix: $(ldd "$program" | grep intake)"
    version=$(QT_QPA_PLATFORM=offscreen "$program" --version)
    [ "$version" = "Tavolin 1.0.2" ] || fail "$1 --version printed '$version'"
}

[ -f "$prefix/include/tavolin/receiver.h" ] || fail "receiver.h is not installed"
[ -f "$prefix/include/tavolin/intake_export.h" ] || fail "intake_export.h is not installed"
check_program TavolinConsole
if [ "$desktop" = desktop ]; then
    check_program Tavolin
    entry="$prefix/share/applications/tavolin.desktop"
    [ -f "$entry" ] || fail "no menu entry"
    grep -qx 'Exec=Tavolin' "$entry" || fail "menu entry does not start Tavolin"
    grep -qx 'Icon=tavolin' "$entry" || fail "menu entry names another icon"
    png="$prefix/share/icons/hicolor/256x256/apps/tavolin.png"
    [ -f "$png" ] || fail "no 256 px icon"
    python3 - "$png" <<'PY' || fail "the theme icon is not a 256 x 256 PNG"
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n"
assert struct.unpack(">II", data[16:24]) == (256, 256)
PY
    [ -f "$prefix/share/icons/hicolor/scalable/apps/tavolin.svg" ] || fail "no scalable icon"
fi
echo "install test: passed"
