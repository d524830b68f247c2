#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*.cpp) with clang under ASan+UBSan and
# runs each for a bounded time, all at once. A crash, a leak, a sanitizer
# report or an input that hangs fails the run; the offending input is left in
# <build dir>/fuzz-artifacts/.
#
#   scripts/fuzz.sh [build dir]      default: build/fuzz
#   QLSN_FUZZ_SECONDS=60             run time per target
#   QLSN_FUZZ_TIMEOUT=10             seconds one input may take
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A relative build directory is taken relative to where the script is run.
dir=$(mkdir -p "${1:-$root/build/fuzz}" && cd "${1:-$root/build/fuzz}" && pwd)
cd "$root"
seconds=${QLSN_FUZZ_SECONDS:-60}
per_input=${QLSN_FUZZ_TIMEOUT:-10}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found (scripts/deps.sh installs it)" >&2; exit 1; }
done

echo "==> [fuzz] configure"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQLSN_BUILD_FUZZ=ON -DQLSN_SANITIZE=address -DQLSN_BUILD_BENCH=OFF >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log"; exit 1; }
echo "==> [fuzz] build"
# The fuzz targets and what they link, and the transport's objects: this is
# the clang build, which checks the transport's locking as it checks the
# library's (-Wthread-safety, findings fail the build).
cmake --build "$dir" --target qlsn_fuzz quelvorio_obj -j "$(nproc)" >"$dir/build.log" 2>&1 || {
  tail -n 80 "$dir/build.log"; exit 1; }

seeds=$dir/fuzz-seeds
rm -rf "$seeds"
"$dir/bin/qlsn_fuzz_seeds" "$seeds"
mkdir -p "$dir/fuzz-artifacts" "$dir/fuzz-logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=()
for src in "$root"/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done

pids=()
for t in "${targets[@]}"; do
  corpus=$dir/fuzz-corpus/$t
  mkdir -p "$corpus" "$seeds/$t"
  echo "==> [fuzz] $t for ${seconds}s"
  # The corpus grows across runs in the build directory; the seeds are read
  # but never written.
  "$dir/bin/$t" -max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/fuzz-artifacts/$t-" \
    "$corpus" "$seeds/$t" >"$dir/fuzz-logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "==> [fuzz] $t: nothing found (${runs:-?} inputs)"
  else
    echo "==> [fuzz] $t FAILED; log $dir/fuzz-logs/$t.log" >&2
    tail -n 60 "$dir/fuzz-logs/$t.log" >&2
    failed=1
  fi
done
exit $failed
