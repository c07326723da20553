#!/bin/sh
# Installs what is missing, builds, and runs Tavolin so that a phone on the local network
# can pair with it.
#
#   scripts/run.sh [desktop|console] [ARGS]
#
# desktop: the window program. It takes only --data DIRECTORY; everything else is set in
#          the window. The phone scans the QR code shown there.
# console: the receiving service without a window. It listens on every address and prints
#          the pairing details (addresses, port, connection code, QR code) on standard
#          error and one line on standard output once it listens. ARGS go to the program,
#          e.g. scripts/run.sh console --port 9000 --data /srv/tavolin
# Without the first word: the desktop program when a display is available, else the console.
set -eu
cd "$(dirname "$0")/.."

mode=""
case "${1:-}" in
    desktop | console)
        mode=$1
        shift
        ;;
esac
if [ -z "$mode" ]; then
    if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
        mode=desktop
        echo "Starting the desktop program: a display is available (DISPLAY='${DISPLAY:-}', WAYLAND_DISPLAY='${WAYLAND_DISPLAY:-}')." >&2
    else
        mode=console
        echo "Starting the console service: no display is available (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
    fi
fi

if [ "$mode" = desktop ]; then
    for argument in "$@"; do
        case "$argument" in
            --data | --data=*) ;;
            -*)
                echo "The desktop program takes only --data DIRECTORY; '$argument' is for the console (scripts/run.sh console ...)." >&2
                exit 2
                ;;
        esac
    done
fi

# Build output goes to standard error: standard output is the service's own.
scripts/setup-debian.sh >&2
cmake --preset default >&2
if [ "$mode" = desktop ]; then
    cmake --build --preset default --target Tavolin >&2
    exec build/default/desktop/Tavolin "$@"
fi
cmake --build --preset default --target TavolinConsole >&2
exec build/default/console/TavolinConsole --pair --listen '*' "$@"
