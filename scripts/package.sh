#!/usr/bin/env bash
# Builds the Debian packages libquelvorsn2, libquelvorsn-dev and
# quelvorsn-tools from a build tree, and prints their paths.
#
#   scripts/package.sh [BUILD_DIR] [OUTPUT_DIR]
#       BUILD_DIR   default build/default when that is configured, else
#                   build/package; configured (without tests and benchmarks)
#                   when it holds no build yet, and brought up to date
#       OUTPUT_DIR  default BUILD_DIR/packages
#
# The packages install into /usr, whatever prefix the tree was configured for.
# Needs dpkg-dev (dpkg-shlibdeps), file, help2man and python3 (scripts/deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
default_build=$root/build/default
[ -f "$default_build/CMakeCache.txt" ] || default_build=$root/build/package
# Relative directories are taken from the caller's directory.
build=$(mkdir -p "${1:-$default_build}" && cd "${1:-$default_build}" && pwd)
out=$(mkdir -p "${2:-$build/packages}" && cd "${2:-$build/packages}" && pwd)
cmake=${CMAKE_COMMAND:-cmake}
cpack=${CPACK_COMMAND:-cpack}

if [ ! -f "$build/CMakeCache.txt" ]; then
  "$cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQLSN_BUILD_TESTS=OFF -DQLSN_BUILD_BENCH=OFF >"$out/configure.log" 2>&1 || {
    cat "$out/configure.log" >&2; exit 1; }
fi
"$cmake" --build "$build" >"$out/build.log" 2>&1 || { tail -n 60 "$out/build.log" >&2; exit 1; }
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "package: $build has no package configuration (configured with QLSN_INSTALL=OFF?)" >&2
  exit 1
fi

rm -f "$out"/*.deb
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
