#!/bin/sh
# Installs what is missing, builds, and runs the console receiving service so that a
# phone on the local network can pair with it: it listens on every address, and the
# pairing details (addresses, port, connection code, QR code) go to standard error.
# Extra arguments go to the program, e.g. scripts/run.sh --port 9000 --data /srv/tavolin
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset default >/dev/null
cmake --build --preset default --target TavolinConsole
exec build/default/console/TavolinConsole --pair --listen '*' "$@"
