#!/bin/sh
# Makes the Debian package of a build and checks it: lintian without errors or warnings
# (its informational tags are printed), the AppStream and menu entry validators, the
# package's contents, and both programs started from the unpacked files, the console
# storing an upload on loop-back. With TAVOLIN_TEST_INSTALL_PACKAGE=1 (CI sets it) it also
# installs the package with apt, checks what that adds, verifies the user unit with
# systemd-analyze and purges the package again; never by default, as it changes the machine.
# Usage: package-test.sh BUILD_DIRECTORY VERSION SOURCE_DIRECTORY
set -eu
build=$1
version=$2
source=$3
work=$(mktemp -d)
console_pid=""
cleanup() {
    [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "package test: $*" >&2
    exit 1
}

cmake --build "$build" --target manpages >/dev/null
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null) ||
    fail "cpack failed"
deb="$work/out/tavolin_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb: $(ls "$work/out")"

lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1 ||
    fail "lintian: $(cat "$work/lintian")"
echo "lintian, informational tags:" >&2
grep '^I: ' "$work/lintian" >&2 || true

root="$work/root"
dpkg-deb -x "$deb" "$root"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >&2 ||
    fail "the metainfo does not validate"
grep -q '<launchable type="desktop-id">tavolin.desktop</launchable>' \
    "$root"/usr/share/metainfo/*.metainfo.xml || fail "the metainfo launches something else"
desktop-file-validate "$root/usr/share/applications/tavolin.desktop" ||
    fail "the menu entry does not validate"

for file in usr/bin/Tavolin usr/bin/TavolinConsole \
    usr/lib/x86_64-linux-gnu/tavolin/libintake.so \
    usr/lib/systemd/user/tavolin-console.service \
    usr/share/doc/tavolin/copyright usr/share/doc/tavolin/changelog.gz \
    usr/share/man/man1/Tavolin.1.gz usr/share/man/man1/TavolinConsole.1.gz \
    usr/share/icons/hicolor/256x256/apps/tavolin.png; do
    [ -f "$root/$file" ] || fail "/$file is missing"
done
[ -e "$root/usr/include" ] && fail "the package holds headers"
gzip -t "$root/usr/share/doc/tavolin/changelog.gz" || fail "changelog.gz is not gzip"
for page in Tavolin TavolinConsole; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "$build" &&
        fail "$page.1 records the build path"
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH "EXIT STATUS"' ||
        fail "$page.1 has no exit statuses"
done
for program in Tavolin TavolinConsole; do
    ldd "$root/usr/bin/$program" | grep -q "libintake.so => $root/usr/bin/../lib/x86_64-linux-gnu/tavolin/" ||
        fail "$program does not find its libintake: $(ldd "$root/usr/bin/$program" | grep intake)"
done

# Both programs start from the unpacked files.
export XDG_DATA_HOME="$work/home" XDG_RUNTIME_DIR="$work"
[ "$("$root/usr/bin/TavolinConsole" --version)" = "Tavolin $version" ] ||
    fail "TavolinConsole --version"
QT_QPA_PLATFORM=offscreen "$root/usr/bin/Tavolin" --smoke "$work/window.png" ||
    fail "Tavolin did not show its window"
[ -s "$work/window.png" ] || fail "Tavolin drew nothing"

# The console serves an upload on loop-back, keeps it, and ends in order on SIGTERM.
printf 'package-test-code-0123456789\n' >"$work/code"
"$root/usr/bin/TavolinConsole" --data "$work/data" --token-file "$work/code" --port 0 \
    >"$work/listening" &
console_pid=$!
for _ in $(seq 100); do
    grep -q listening "$work/listening" && break
    sleep 0.1
done
port=$(sed -n 's/^{"event":"listening","port":\([0-9]*\),"protocol":1}$/\1/p' "$work/listening")
[ -n "$port" ] || fail "the console did not listen: $(cat "$work/listening")"
python3 "$source/scripts/sample-captures.py" "$port" package-test-code-0123456789 3 >/dev/null ||
    fail "uploads were refused"
kill -TERM "$console_pid"
status=0
wait "$console_pid" || status=$?
console_pid=""
[ "$status" -eq 0 ] || fail "the console ended with $status on SIGTERM"
stored=$(sqlite3 "$work/data/products.sqlite3" 'SELECT count(*) FROM captures')
[ "$stored" = 3 ] || fail "$stored captures stored, not 3"

if [ "${TAVOLIN_TEST_INSTALL_PACKAGE:-}" != 1 ]; then
    echo "package test: passed (install not tried; TAVOLIN_TEST_INSTALL_PACKAGE=1 tries it)"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
dpkg-query -W -f='${Status}' tavolin 2>/dev/null | grep -q 'install ok installed' &&
    fail "tavolin is installed already; the test would replace it"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' | grep -v '/$')
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >/dev/null ||
    fail "apt could not install the package"
purge() { DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq tavolin >/dev/null; }
trap 'purge; cleanup' EXIT
[ "$(command -v TavolinConsole)" = /usr/bin/TavolinConsole ] || fail "TavolinConsole is not on PATH"
[ "$(env -i PATH="$PATH" TavolinConsole --version)" = "Tavolin $version" ] ||
    fail "the installed TavolinConsole --version"
desktop-file-validate /usr/share/applications/tavolin.desktop || fail "no menu entry"
grep -qx 'Exec=Tavolin' /usr/share/applications/tavolin.desktop || fail "the entry starts another"
systemd-analyze verify --user /usr/lib/systemd/user/tavolin-console.service \
    >"$work/verify" 2>&1 || fail "systemd-analyze: $(cat "$work/verify")"
[ -s "$work/verify" ] && fail "systemd-analyze: $(cat "$work/verify")"
purge
trap cleanup EXIT
for file in $files /usr/lib/x86_64-linux-gnu/tavolin /usr/share/doc/tavolin; do
    [ -e "$file" ] && fail "$file is left after the purge"
done
echo "package test: passed, installed and purged"
