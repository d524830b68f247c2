#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and uses it as a user would:
# the installed programs run in an empty environment, the installed examples
# (C and C++) build with find_package(QuelvorSN) and with pkg-config and
# stream from sim://demo, an outside C++ project builds against
# QuelvorSN::cxx, the man pages name every subcommand and option, and the
# project used with add_subdirectory gives its consumers the libraries (and
# the C++ interface's target) only.
#
#   install_test.sh BUILD_DIR WORK_DIR VERSION
set -euo pipefail
build=$1
work=$2
version=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake=${CMAKE_COMMAND:-cmake}
cc=${CC:-cc}
cxx=${CXX:-c++}

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
# Runs a command with its output in a log, shown when it fails.
logged() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* (log $log)"; }
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

step "cmake --install $build --prefix $prefix"
logged "$work/install.log" "$cmake" --install "$build" --prefix "$prefix"
libdir=$(dirname "$(find "$prefix" -name libQuelvorSN.so -print -quit)")
[ -d "$libdir" ] || fail "no libQuelvorSN.so installed"
for f in "$libdir/libQuelvorSN.so.2" "$libdir/libQuelvorIO.so.2" \
  "$prefix/include/QuelvorSN.h" "$prefix/include/QuelvorSNResult.h" "$prefix/include/QuelvorSNProperties.h" \
  "$prefix/include/QuelvorIO.h" "$libdir/cmake/QuelvorSN/QuelvorSNConfig.cmake" \
  "$libdir/cmake/QuelvorSN/QuelvorSNConfigVersion.cmake" "$libdir/pkgconfig/quelvorsn.pc" \
  "$prefix/bin/qlsn" "$prefix/bin/qlsn-devsim" "$prefix/share/man/man1/qlsn.1" \
  "$prefix/share/man/man1/qlsn-devsim.1" "$prefix/share/doc/QuelvorSN/LICENSE" \
  "$prefix/share/doc/QuelvorSN/examples/CMakeLists.txt" "$prefix/share/doc/QuelvorSN/examples/stream_demo.c" \
  "$prefix/include/quelvorsn/quelvorsn.hpp" "$libdir/pkgconfig/quelvorsn-cxx.pc" \
  "$prefix/share/doc/QuelvorSN/examples/cpp/stream_demo.cpp" "$prefix/share/doc/QuelvorSN/cpp.md"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
readelf -d "$libdir/libQuelvorSN.so" | grep -q 'SONAME.*\[libQuelvorSN\.so\.2\]' || fail "SONAME of libQuelvorSN"
[ "$(readlink -f "$libdir/libQuelvorSN.so")" = "$(readlink -f "$libdir/libQuelvorSN.so.${version%.*}")" ] ||
  fail "libQuelvorSN.so does not lead to libQuelvorSN.so.${version%.*}"

step "nothing installed points into the source or build tree"
if leaked=$(grep -rIlF -e "$root" -e "$build" "$prefix"); then fail "paths of the build in: $leaked"; fi
for elf in "$prefix/bin/qlsn" "$prefix/bin/qlsn-devsim" "$libdir/libQuelvorSN.so.2" "$libdir/libQuelvorIO.so.2"; do
  # shellcheck disable=SC2016  # a literal $ORIGIN
  if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -v '\[\$ORIGIN[^]:]*\]$'; then
    fail "$elf has a run path other than one relative to itself"
  fi
done

step "the installed programs in an empty environment"
env -i "$prefix/bin/qlsn" info sim://demo >"$work/info.txt" 2>&1 || { cat "$work/info.txt" >&2; fail "qlsn info"; }
grep -q "^library *$version\$" "$work/info.txt" || fail "qlsn info names no library $version: $(cat "$work/info.txt")"
grep -q "^channels *3 " "$work/info.txt" || fail "qlsn info shows no 3 channels: $(cat "$work/info.txt")"
# Both tools name the project version; qlsn also the library it loaded.
[ "$(env -i "$prefix/bin/qlsn" --version)" = "$(printf 'qlsn %s\nlibrary %s' "$version" "$version")" ] ||
  fail "qlsn --version: $(env -i "$prefix/bin/qlsn" --version)"
[ "$(env -i "$prefix/bin/qlsn-devsim" --version)" = "qlsn-devsim $version" ] ||
  fail "qlsn-devsim --version: $(env -i "$prefix/bin/qlsn-devsim" --version)"
env -i "$prefix/bin/qlsn-devsim" --list-profiles | grep -qx demo || fail "qlsn-devsim --list-profiles"

step "man pages: well-formed, every subcommand and option of the help"
for program in qlsn qlsn-devsim; do
  page=$prefix/share/man/man1/$program.1
  groff -man -Tutf8 -ww -z "$page" 2>"$work/$program.groff" || fail "groff $page"
  [ ! -s "$work/$program.groff" ] || fail "groff warns on $page: $(cat "$work/$program.groff")"
  # The page's text with roff's escaped minus signs made plain.
  sed 's/\\-/-/g' "$page" >"$work/$program.1.txt"
  commands=("")
  if [ "$program" = qlsn ]; then
    while read -r sub; do commands+=("$sub"); done < <(
      env -i "$prefix/bin/qlsn" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p')
    [ ${#commands[@]} -gt 5 ] || fail "qlsn --help lists only ${#commands[@]} subcommands"
  fi
  for sub in "${commands[@]}"; do
    if [ -n "$sub" ]; then
      grep -qF ".SS \"qlsn $sub\"" "$work/$program.1.txt" || fail "$page has no part for qlsn $sub"
    fi
    # shellcheck disable=SC2086
    for option in $(env -i "$prefix/bin/$program" $sub --help | grep -oE -- '--[a-z][a-z0-9-]+' | sort -u); do
      grep -qF -- "$option" "$work/$program.1.txt" || fail "$page lacks $option of '$program $sub --help'"
    done
  done
done

step "examples built with find_package(QuelvorSN 2)"
logged "$work/examples-cmake.configure.log" "$cmake" -S "$prefix/share/doc/QuelvorSN/examples" \
  -B "$work/examples-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
found=$(sed -n 's/^QuelvorSN_DIR:PATH=//p' "$work/examples-cmake/CMakeCache.txt")
[ "$found" = "$libdir/cmake/QuelvorSN" ] || fail "find_package found QuelvorSN in '$found', not in $prefix"
logged "$work/examples-cmake.build.log" "$cmake" --build "$work/examples-cmake"
env -i "$work/examples-cmake/example_stream_demo" sim://demo 0.3 >"$work/demo-cmake.txt" 2>&1 ||
  { cat "$work/demo-cmake.txt" >&2; fail "the example built with CMake"; }
grep -q " frames in .*, 0 error events" "$work/demo-cmake.txt" || fail "example output: $(cat "$work/demo-cmake.txt")"
# The C++ examples, linked with QuelvorSN::cxx.
env -i "$work/examples-cmake/example_cpp_stream_demo" sim://demo 0.3 >"$work/demo-cxx-cmake.txt" 2>&1 ||
  { cat "$work/demo-cxx-cmake.txt" >&2; fail "the C++ example built with CMake"; }
grep -q " frames in .*, 0 error events" "$work/demo-cxx-cmake.txt" || fail "C++ example output: $(cat "$work/demo-cxx-cmake.txt")"
env -i "$work/examples-cmake/example_cpp_device_info" sim://demo >"$work/info-cxx.txt" 2>&1 ||
  { cat "$work/info-cxx.txt" >&2; fail "example_cpp_device_info"; }
grep -q "^  0:2 pressure" "$work/info-cxx.txt" || fail "example_cpp_device_info output: $(cat "$work/info-cxx.txt")"

step "an outside CMake project: find_package(QuelvorSN) and QuelvorSN::cxx"
mkdir -p "$work/cxx-consumer"
cat >"$work/cxx-consumer/app.cpp" <<'EOF'
#include <cstdio>
#include <quelvorsn/quelvorsn.hpp>
int main() {
  quelvorsn::Device dev = quelvorsn::Device::open("sim://demo");
  quelvorsn::StreamConfig config;
  config.frames = 100;
  unsigned long long frames = 0;
  for (quelvorsn::Block block : dev.stream(config)) frames += block.size();
  std::printf("%s %d channels, %llu frames\n", quelvorsn::library_version().data(),
              dev.get(quelvorsn::prop<QL_SN_PROP_CHANNEL_COUNT>), frames);
}
EOF
cat >"$work/cxx-consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(cxx_consumer LANGUAGES CXX)
find_package(QuelvorSN 2 REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE QuelvorSN::cxx)
EOF
logged "$work/cxx-consumer.configure.log" "$cmake" -S "$work/cxx-consumer" -B "$work/cxx-consumer/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix"
logged "$work/cxx-consumer.build.log" "$cmake" --build "$work/cxx-consumer/build"
[ "$(env -i "$work/cxx-consumer/build/app")" = "$version 3 channels, 100 frames" ] ||
  fail "the outside C++ project: $(env -i "$work/cxx-consumer/build/app" 2>&1)"

step "example built with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion quelvorsn)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion quelvorsn)"
cflags=$(pkg-config --cflags quelvorsn)
libs=$(pkg-config --libs quelvorsn)
pc_libdir=$(pkg-config --variable=libdir quelvorsn)
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$libdir" && pwd -P)" ] || fail "pkg-config libdir $pc_libdir"
# shellcheck disable=SC2086
logged "$work/pkg-config.build.log" "$cc" $cflags "$prefix/share/doc/QuelvorSN/examples/stream_demo.c" \
  -o "$work/demo_pkgconfig" $libs "-Wl,-rpath,$pc_libdir"
env -i "$work/demo_pkgconfig" sim://demo 0.3 >"$work/demo-pc.txt" 2>&1 ||
  { cat "$work/demo-pc.txt" >&2; fail "the example built with pkg-config"; }
grep -q " frames in .*, 0 error events" "$work/demo-pc.txt" || fail "example output: $(cat "$work/demo-pc.txt")"
[ "$(pkg-config --modversion quelvorsn-cxx)" = "$version" ] || fail "pkg-config --modversion quelvorsn-cxx"
# shellcheck disable=SC2046
logged "$work/pkg-config-cxx.build.log" "$cxx" -std=c++20 "$prefix/share/doc/QuelvorSN/examples/cpp/stream_demo.cpp" \
  -o "$work/demo_cxx_pkgconfig" $(pkg-config --cflags --libs quelvorsn-cxx) "-Wl,-rpath,$pc_libdir"
env -i "$work/demo_cxx_pkgconfig" sim://demo 0.3 >"$work/demo-cxx-pc.txt" 2>&1 ||
  { cat "$work/demo-cxx-pc.txt" >&2; fail "the C++ example built with pkg-config"; }
grep -q " frames in .*, 0 error events" "$work/demo-cxx-pc.txt" || fail "C++ example output: $(cat "$work/demo-cxx-pc.txt")"

step "used with add_subdirectory: QuelvorSN::QuelvorSN and QuelvorSN::cxx, no tests, tools or src/ for the consumer"
mkdir -p "$work/consumer"
cp "$root/examples/stream_demo.c" "$work/consumer/app.c"
cp "$root/examples/cpp/stream_demo.cpp" "$work/consumer/app_cxx.cpp"
cat >"$work/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C CXX)
add_subdirectory("$root" quelvorsn)
foreach(target qlsn qlsn-devsim qlsn_unit_tests qlsn_integration_tests bench_link example_stream_demo)
  if(TARGET \${target})
    get_target_property(excluded \${target} EXCLUDE_FROM_ALL)
    if(NOT excluded)
      message(FATAL_ERROR "a consumer builds \${target}")
    endif()
  endif()
endforeach()
add_executable(app app.c)
target_link_libraries(app PRIVATE QuelvorSN::QuelvorSN)
add_executable(app_cxx app_cxx.cpp)
target_link_libraries(app_cxx PRIVATE QuelvorSN::cxx)
EOF
logged "$work/consumer.configure.log" "$cmake" -S "$work/consumer" -B "$work/consumer/build" -G Ninja \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
command=$(grep -F '"command"' "$work/consumer/build/compile_commands.json" | grep -F "app.c" || true)
[ -n "$command" ] || fail "no compile command for the consumer's app.c"
grep -qF -- "-I$root/include" <<<"$command" || fail "the consumer does not see include/: $command"
if grep -qF -- "$root/src" <<<"$command"; then fail "src/ leaks to the consumer: $command"; fi
command=$(grep -F '"command"' "$work/consumer/build/compile_commands.json" | grep -F "app_cxx.cpp" || true)
grep -qF -- "-I$root/include" <<<"$command" || fail "the C++ consumer does not see include/: $command"
grep -qE -- "-std=(c|gnu)\+\+(20|2a|23|2b)" <<<"$command" || fail "QuelvorSN::cxx asks for no C++20: $command"
echo "install test passed"
