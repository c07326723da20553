#!/bin/sh
# Installs what is missing, configures, builds and runs every test.
# Usage: scripts/test.sh [preset]   (default, headless, asan or fuzz)
# Without a preset: the default build and its tests, then the headless build (no Qt Gui or
# Widgets) and its tests, which proves that the core and the console need no widgets, then
# the whole suite again under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
# then each fuzz harness over its seeds and regressions plus a fixed number of new inputs.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
run_preset() {
    cmake --preset "$1"
    cmake --build --preset "$1"
    ctest --preset "$1"
}
if [ $# -gt 0 ]; then
    run_preset "$1"
else
    run_preset default
    run_preset headless
    run_preset asan
    run_preset fuzz
fi
