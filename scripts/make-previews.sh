#!/bin/sh
# Renders the README's pictures of the desktop program with its own preview mode (--smoke),
# offscreen, into docs/. Needs a build of the default preset, python3 and ss (iproute2).
set -eu
cd "$(dirname "$0")/.."
program=build/default/desktop/Tavolin
export QT_QPA_PLATFORM=offscreen
"$program" --smoke docs/workbench.png --smoke-page 0
"$program" --smoke docs/settings.png --smoke-page 2
"$program" --smoke docs/workbench-light.png --smoke-page 0 --smoke-light

# The library with captures in it: the preview serves on loop-back for its 2 seconds, and
# the sample captures arrive through that service before the picture is taken.
"$program" --smoke docs/library-captures.png --smoke-page 1 &
preview=$!
port=""
while [ -z "$port" ]; do
    sleep 0.1
    port=$(ss -ltnp | grep "pid=$preview," | grep -o '127\.0\.0\.1:[0-9]*' | head -n 1 | cut -d: -f2)
done
settings=$(ls -dt "${TMPDIR:-/tmp}"/Tavolin-*/desktop.ini | head -n 1)
code=$(sed -n 's/^token=//p' "$settings")
python3 scripts/sample-captures.py "$port" "$code" 36
wait "$preview"
