#!/usr/bin/env bash
# Measures the performance figures: the stream decoders and the CRC against
# memcpy, the library end to end against a replay device, a plain socket
# reader, condition-variable and raw TCP references, qlsn's CSV writer alone,
# and qlsn stream beside sigrok-cli. Every figure is printed as median
# [min-max] of the runs (each ratio from one run, its two sides alternating),
# with the core count.
#
#   scripts/bench.sh [RUNS]        default 5 runs; results in build/bench-results
#   scripts/bench.sh --smoke       one short run of each (for the test script)
#
#   QLSN_BUILD_DIR=dir   build tree (default build/default; configured and
#                        built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

smoke=0
if [ "${1:-}" = --smoke ]; then smoke=1; shift; fi
runs=${1:-5}
build=${QLSN_BUILD_DIR:-$root/build/default}
out=$build/bench-results
mkdir -p "$build" "$out"
rm -f "$out"/*.json "$out"/*.jsonl

log=$build/bench.build.log
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi
cmake --build "$build" --target bench_streaming bench_link bench_e2e bench_qlsn_writers qlsn qlsn-devsim >"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; exit 1; }

if [ $smoke = 1 ]; then
  args=(--benchmark_min_time=0.01)
  runs=1
else
  args=(--benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true)
fi
measure() {
  local program=$1; shift
  echo "==> $program $*"
  "$build/bin/$program" "${args[@]}" "$@" --benchmark_out="$out/$program.json" --benchmark_out_format=json \
    >"$out/$program.txt" 2>&1 || { cat "$out/$program.txt" >&2; exit 1; }
}
measure bench_streaming --benchmark_filter=BM_StreamReceive
measure bench_link --benchmark_filter=BM_Crc
# Each iteration streams every source once: two of them give steadier ratios.
measure bench_e2e --benchmark_min_time=$([ $smoke = 1 ] && echo 0.01 || echo 1.5)
measure bench_qlsn_writers
echo "==> bench_qlsn.sh --compare"
QLSN_BUILD_DIR=$build QLSN_BENCH_JSON=$out/qlsn_compare.jsonl \
  scripts/bench_qlsn.sh --compare $([ $smoke = 1 ] && echo --smoke) "$runs" >"$out/qlsn_compare.txt" 2>&1 ||
  { cat "$out/qlsn_compare.txt" >&2; exit 1; }
grep -q "not installed" "$out/qlsn_compare.txt" && head -n 1 "$out/qlsn_compare.txt"
echo
/usr/bin/python3 bench/summarize.py "$out"
