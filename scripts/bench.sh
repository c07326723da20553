#!/bin/sh
# Builds and runs every benchmark and prints one table: figure, median of N runs, the
# baseline measured in the same run, and their ratio. Benchmarks never fail on a time.
# Usage: scripts/bench.sh [--runs N] [--million] [--data DIR]
#   --runs N     runs per figure (default: each benchmark's own, 3 to 7)
#   --million    also the page figures on a store of 1,000,000 captures (about 2 GB
#                of disk; built once, several minutes)
#   --data DIR   where the synthetic stores are kept between runs (the backup's takes
#                about 650 MB)
#                (default: build/default/bench-data)
# Each benchmark's full output goes to build/default/bench-logs/.
set -eu
cd "$(dirname "$0")/.."
million=
data=build/default/bench-data
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) BENCH_RUNS=$2; export BENCH_RUNS; shift 2 ;;
    --million) million=--million; shift ;;
    --data) data=$2; shift 2 ;;
    *) echo "usage: scripts/bench.sh [--runs N] [--million] [--data DIR]" >&2; exit 2 ;;
    esac
done

scripts/setup-debian.sh
cmake --preset default >/dev/null
benchmarks="bench_capture bench_upload bench_archive bench_backup bench_page bench_parse"
# The window benchmark exists where the desktop program is built.
if grep -q '^TAVOLIN_GUI:BOOL=ON' build/default/CMakeCache.txt; then
    benchmarks="$benchmarks bench_window"
fi
# shellcheck disable=SC2086
cmake --build build/default --target $benchmarks

logs=build/default/bench-logs
mkdir -p "$logs" "$data"
table=$logs/figures.tsv
: >"$table"
for benchmark in $benchmarks; do
    echo "running $benchmark ..." >&2
    case $benchmark in
    bench_page) set -- "$data" $million ;;
    bench_backup) set -- "$data" ;;
    *) set -- ;;
    esac
    # A benchmark that fails still leaves the figures it printed.
    build/default/bench/$benchmark "$@" >"$logs/$benchmark.log" 2>&1 ||
        echo "$benchmark exited with status $? (see $logs/$benchmark.log)" >&2
    grep '^@figure' "$logs/$benchmark.log" >>"$table" || true
done

echo
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
echo "Disk: $(df -h "$data" | awk 'NR == 2 { print $1 " (" $2 ", " $5 " used)" }')"
echo
awk -F '\t' '
    BEGIN { printf "| %s | %s | %s | %s |\n|---|---:|---:|---:|\n", "Figure", "Median", "Baseline", "Ratio" }
    {
        ratio = $4 > 0 ? sprintf("%.3f", $3 / $4) : "-"
        baseline = $4 > 0 ? sprintf("%.1f %s", $4, $5) : "-"
        printf "| %s (N=%s) | %.1f %s | %s | %s |\n", $2, $6, $3, $5, baseline, ratio
    }' "$table"
