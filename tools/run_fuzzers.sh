#!/usr/bin/env bash
# tools/run_fuzzers.sh <fuzz build dir> <seconds> <jobs>
# Runs every fuzz_* program of the build, <jobs> at a time. Each first replays
# its whole corpus (fuzz/corpus/<name> and what earlier runs kept in
# <build>/corpus/<name>), then explores for what is left of <seconds>. A
# fuzzer that finds a fault fails the run with the end of its log.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
jobs=$3
src=$(cd "$(dirname "$0")/.." && pwd)

one() {
    local f=$1 n seeds=""
    n=$(basename "$f")
    mkdir -p "$build/corpus/$n"
    [ -d "$src/fuzz/corpus/$n" ] && seeds="$src/fuzz/corpus/$n"
    # Crash files land in the build folder, not the source tree.
    if (cd "$build" && "$f" -max_total_time="$seconds" -print_final_stats=0 "corpus/$n" $seeds) \
        > "$build/$n.log" 2>&1; then
        echo "== $n ($seconds s): $(tail -n 1 "$build/$n.log")"
    else
        # One write, so that the logs of fuzzers running beside it do not interleave.
        printf '== %s FAILED\n%s\n' "$n" "$(tail -n 40 "$build/$n.log")"
        return 1
    fi
}
export -f one
export build seconds src

shopt -s nullglob
fuzzers=()
for f in "$build"/fuzz/fuzz_*; do [ -x "$f" ] && fuzzers+=("$f"); done
[ ${#fuzzers[@]} -gt 0 ] || { echo "no fuzz_* programs in $build/fuzz" >&2; exit 1; }
printf '%s\0' "${fuzzers[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'one "$1"' _
