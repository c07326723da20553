#!/bin/sh
# Installs what is missing, builds, and runs the console receiving service so that a
# phone on the local network can pair with it: it listens on every address, and the
# pairing details (addresses, port, connection code, QR code) go to standard error.
# Extra arguments go to the program, e.g. scripts/run.sh --port 9000 --data /srv/tavolin
set -eu
cd "$(dirname "$0")/.."
# Build output goes to standard error: standard output is the service's own.
scripts/setup-debian.sh >&2
cmake --preset default >&2
cmake --build --preset default --target TavolinConsole >&2
exec build/default/console/TavolinConsole --pair --listen '*' "$@"
