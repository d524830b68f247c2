#!/usr/bin/env bash
# Builds and runs every test: a plain build (with the benchmarks built and
# smoke-run), then ASan+UBSan and TSan builds, then the fuzz targets under
# ASan+UBSan for a bounded time. The Python package's tests run as a ctest
# test of the plain and the ASan build. The fuzz build is the clang build: it
# compiles the library's and the transport's sources with clang's
# thread-safety analysis, whose findings fail it. Any failure fails the run.
#
#   scripts/test.sh             everything
#   QLSN_TEST_CONFIGS="default" scripts/test.sh   only some configurations
#   QLSN_FUZZ_SECONDS=60        time per fuzz target (default 30)
#   QLSN_TEST_JOBS=6            build and ctest jobs (default one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh

jobs=${QLSN_TEST_JOBS:-$(nproc)}  # build and ctest jobs
configs=${QLSN_TEST_CONFIGS:-"default asan tsan fuzz"}
out=${QLSN_BUILD_ROOT:-$root/build}

run_config() {
  local name=$1; shift
  local dir=$out/$name
  echo "==> [$name] configure"
  cmake -S "$root" -B "$dir" -G Ninja -DQLSN_BUILD_TESTS=ON "$@" >"$out/$name.configure.log" 2>&1 || {
    cat "$out/$name.configure.log"; return 1; }
  echo "==> [$name] build"
  cmake --build "$dir" -j "$jobs" >"$out/$name.build.log" 2>&1 || {
    tail -n 80 "$out/$name.build.log"; return 1; }
  echo "==> [$name] test"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

# Each fuzz target runs this long (in parallel with the others).
export QLSN_FUZZ_SECONDS=${QLSN_FUZZ_SECONDS:-30}

# Sanitizer reports fail the test that produced them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

mkdir -p "$out"
for c in $configs; do
  case $c in
    default)
      run_config default -DCMAKE_BUILD_TYPE=RelWithDebInfo
      # The benchmarks must at least run; their figures come from scripts/bench.sh.
      for b in "$out"/default/bin/bench_*; do
        [ -x "$b" ] || continue
        echo "==> [default] smoke $(basename "$b")"
        # Benchmarks named *Full* take minutes by design; the smoke run skips them.
        "$b" --benchmark_min_time=0.01 --benchmark_filter=-Full >/dev/null
      done
      echo "==> [default] smoke bench_python.py"
      /usr/bin/python3 bench/bench_python.py --smoke --build "$out/default" >/dev/null
      # Publishing into NATS and reading back against plain libnats, once.
      echo "==> [default] smoke bench_nats.py"
      /usr/bin/python3 bench/bench_nats.py --smoke --build "$out/default" >/dev/null
      # qlsn's HDF5 recording against raw, one short checked run of each.
      echo "==> [default] smoke bench_qlsn.sh --hdf5"
      QLSN_BUILD_DIR=$out/default scripts/bench_qlsn.sh --hdf5 --smoke >/dev/null
      ;;
    asan)
      run_config asan -DCMAKE_BUILD_TYPE=Debug -DQLSN_SANITIZE=address -DQLSN_BUILD_BENCH=OFF
      ;;
    tsan)
      run_config tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DQLSN_SANITIZE=thread \
        -DQLSN_BUILD_BENCH=OFF
      ;;
    fuzz)
      if ls fuzz/*.cpp >/dev/null 2>&1; then
        scripts/fuzz.sh "$out/fuzz"
      fi
      ;;
    *) echo "unknown configuration $c" >&2; exit 2 ;;
  esac
done
echo "==> all tests passed ($configs)"
