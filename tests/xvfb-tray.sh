#!/bin/sh
# Runs a test program on a virtual X display whose system tray is hosted by trayer.
# Usage: xvfb-tray.sh PROGRAM [ARGS...]
set -eu
exec xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
    trayer --edge bottom --align right --widthtype request --expand false &
    tray=$!
    status=0
    QT_QPA_PLATFORM=xcb "$@" || status=$?
    kill "$tray" 2>/dev/null || true
    exit "$status"
' xvfb-tray "$@"
