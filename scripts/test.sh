#!/bin/sh
# Installs what is missing, configures, builds and runs every test.
# Usage: scripts/test.sh [preset]   (default, headless or asan; default: default)
set -eu
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup-debian.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
