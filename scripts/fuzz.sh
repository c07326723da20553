#!/bin/sh
# Runs a libFuzzer harness, fuzz/fuzz_NAME.cpp, with its dictionary fuzz/NAME.dict.
# NAME is request, envelope, package, database or canonical.
#
# Usage: scripts/fuzz.sh NAME SECONDS
#   Builds the fuzz preset, makes the seed corpora and fuzzes for SECONDS, growing
#   build/fuzz/corpus/NAME. Inputs that fail are written to build/fuzz/findings/;
#   each becomes a regression test and a file in fuzz/regressions/NAME before it is
#   mended.
# Usage: scripts/fuzz.sh --replay PROGRAM NAME RUNS WORKDIR
#   What CI runs: the seeds in WORKDIR/seeds/NAME and fuzz/regressions/NAME, then
#   RUNS new inputs drawn from a fixed seed, so that every run does the same.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

if [ "${1:-}" = "--replay" ]; then
    [ $# -eq 5 ] || { echo "usage: $0 --replay PROGRAM NAME RUNS WORKDIR" >&2; exit 2; }
    program=$2 name=$3 runs=$4 work=$5
    # Inputs found by an earlier run would change what this one does.
    rm -rf "$work/new/$name"
    mkdir -p "$work/new/$name" "$work/findings"
    set -- "$work/new/$name" "$work/seeds/$name"
    [ -d "$root/fuzz/regressions/$name" ] && set -- "$@" "$root/fuzz/regressions/$name"
    exec "$program" -seed=1 -runs="$runs" -timeout=30 -rss_limit_mb=4096 \
        -dict="$root/fuzz/$name.dict" -artifact_prefix="$work/findings/$name-" \
        -print_final_stats=1 "$@"
fi

[ $# -eq 2 ] || { echo "usage: $0 NAME SECONDS" >&2; exit 2; }
name=$1 seconds=$2
[ -f "$root/fuzz/fuzz_$name.cpp" ] || { echo "no harness named $name" >&2; exit 2; }
cd "$root"
scripts/setup-debian.sh
cmake --preset fuzz
cmake --build --preset fuzz --target "fuzz_$name"
work=build/fuzz/fuzz/work
python3 scripts/fuzz-seeds.py "$work/seeds"
mkdir -p "build/fuzz/corpus/$name" build/fuzz/findings
set -- "build/fuzz/corpus/$name" "$work/seeds/$name"
[ -d "fuzz/regressions/$name" ] && set -- "$@" "fuzz/regressions/$name"
exec "build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -dict="fuzz/$name.dict" -artifact_prefix="build/fuzz/findings/$name-" \
    -print_final_stats=1 "$@"
