#!/usr/bin/env bash
# Builds the Debian packages from a built tree with scripts/package.sh and
# checks them: what each holds (and that together they hold exactly what
# `cmake --install` installs, with the library directory's files in the
# multiarch directory), their control fields with the dependencies dpkg-deb
# --info shows, no run paths, what lintian finds (no error, no warning), and
# that the unpacked packages work: qlsn runs, and the development package's
# CMake package and .pc build the examples (C and C++).
#
#   package_test.sh BUILD_DIR WORK_DIR VERSION
set -euo pipefail
build=$1
work=$2
version=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake=${CMAKE_COMMAND:-cmake}
so_version=${version%.*}
major=${version%%.*}

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
logged() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* (log $log)"; }
}

rm -rf "$work"
mkdir -p "$work"

step "scripts/package.sh $build"
logged "$work/package.log" "$root/scripts/package.sh" "$build" "$work/debs"
arch=$(dpkg --print-architecture)
runtime=$work/debs/libquelvorsn${major}_${version}_$arch.deb
dev=$work/debs/libquelvorsn-dev_${version}_$arch.deb
tools=$work/debs/quelvorsn-tools_${version}_$arch.deb
# qlsn-usbemu, built with the tests, has a package of its own.
usbemu=$work/debs/quelvorsn-usbemu_${version}_$arch.deb
packages=(runtime dev tools usbemu)
for deb in "${packages[@]}"; do [ -f "${!deb}" ] || fail "not built: ${!deb} ($(ls "$work/debs"))"; done
[ "$(find "$work/debs" -name '*.deb' | wc -l)" -eq ${#packages[@]} ] ||
  fail "other packages than ${packages[*]}: $(ls "$work/debs")"

# Paths a package holds (files and links, no folders), one a line.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort; }
for deb in "${packages[@]}"; do contents "${!deb}" >"$work/$deb.files"; done

# has LIST REGEX...: every pattern matches a path of the list.
has() {
  local list=$1; shift
  for pattern in "$@"; do
    grep -qE "$pattern" "$work/$list.files" || fail "$list package lacks $pattern: $(cat "$work/$list.files")"
  done
}
# lacks LIST REGEX: no path of the list matches.
lacks() {
  if grep -E "$2" "$work/$1.files"; then fail "$1 package holds what belongs elsewhere ($2)"; fi
}

step "file lists"
multiarch=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="^/usr/$multiarch/"
has runtime "${lib}libQuelvorSN\.so\.$major\$" "${lib}libQuelvorSN\.so\.$so_version\$" \
  "${lib}libQuelvorIO\.so\.2\$" "/usr/share/doc/libquelvorsn$major/copyright\$"
lacks runtime '\.so$|^/usr/include/|/cmake/|/pkgconfig/|^/usr/bin/'
# Nothing is kept in the library directory outside the multiarch one.
for deb in "${packages[@]}"; do lacks "$deb" "^/usr/lib/(lib|cmake/|pkgconfig/)"; done
has dev '^/usr/include/QuelvorSN\.h$' '^/usr/include/QuelvorSNResult\.h$' '^/usr/include/QuelvorSNProperties\.h$' \
  '^/usr/include/QuelvorIO\.h$' "${lib}libQuelvorSN\.so\$" "${lib}libQuelvorIO\.so\$" \
  "${lib}cmake/QuelvorSN/QuelvorSNConfig\.cmake\$" "${lib}cmake/QuelvorSN/QuelvorSNConfigVersion\.cmake\$" \
  "${lib}cmake/QuelvorSN/QuelvorSNTargets\.cmake\$" "${lib}pkgconfig/quelvorsn\.pc\$" \
  '/examples/stream_demo\.c$' '/usr/share/doc/libquelvorsn-dev/copyright$' \
  '^/usr/include/quelvorsn/quelvorsn\.hpp$' "${lib}pkgconfig/quelvorsn-cxx\.pc\$" '/examples/cpp/stream_demo\.cpp$'
lacks dev '\.so\.[0-9]|^/usr/bin/'
has tools '^/usr/bin/qlsn$' '^/usr/bin/qlsn-devsim$' '^/usr/share/man/man1/qlsn\.1\.gz$' \
  '^/usr/share/man/man1/qlsn-devsim\.1\.gz$' '/usr/share/doc/quelvorsn-tools/copyright$'
lacks tools '\.so|^/usr/include/|qlsn-usbemu'
has usbemu '^/usr/bin/qlsn-usbemu$' '^/usr/share/man/man1/qlsn-usbemu\.1\.gz$' \
  '/usr/share/doc/quelvorsn-usbemu/copyright$'
lacks usbemu '\.so|^/usr/include/|^/usr/bin/qlsn(-devsim)?$'
# Every package has its licence and, as a native package, its changelog.
for deb in "${packages[@]}"; do
  name=$(basename "${!deb}" | cut -d_ -f1)
  has "$deb" "^/usr/share/doc/$name/copyright\$" "^/usr/share/doc/$name/changelog\.gz\$"
done
while read -r rules; do has tools "/udev/rules\.d/$(basename "$rules")\$"; done < <(
  find "$root" -mindepth 2 -maxdepth 3 -name '*.rules' -not -path "$root/build*" -not -path "$root/out/*" \
    -not -path "$root/tests/*" -not -path "$root/bench/*" -not -path "$root/fuzz/*")

step "together the packages hold what cmake --install installs, each file once"
logged "$work/plain-install.log" "$cmake" --install "$build" --prefix "$work/plain/usr"
plain_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
(cd "$work/plain" && find . -not -type d | sed 's|^\.||; s|\(/man/man[1-9]/.*\.[1-9]\)$|\1.gz|' |
  sed -E "s#^/usr/$plain_libdir/(libQuelvor|cmake/QuelvorSN/|pkgconfig/)#/usr/$multiarch/\\1#" | sort) >"$work/plain.files"
for deb in "${packages[@]}"; do cat "$work/$deb.files"; done | sort |
  grep -vE '^/usr/share/doc/[^/]*/(copyright|changelog\.gz)$' >"$work/packaged.files"
duplicates=$(uniq -d "$work/packaged.files")
[ -z "$duplicates" ] || fail "in more than one package: $duplicates"
diff "$work/plain.files" "$work/packaged.files" >"$work/difference" ||
  fail "installed (<) and packaged (>) differ: $(cat "$work/difference")"

step "control fields (dpkg-deb --info)"
field() { dpkg-deb --info "$1" | sed -n "s/^ $2: //p"; }
for deb in "$runtime" "$dev" "$tools" "$usbemu"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: Version $(field "$deb" Version)"
  [ -n "$(field "$deb" Maintainer)" ] || fail "$deb: no Maintainer"
  [ -n "$(field "$deb" Description)" ] || fail "$deb: no Description"
done
[ "$(field "$runtime" Section)" = libs ] || fail "runtime Section $(field "$runtime" Section)"
[ "$(field "$dev" Section)" = libdevel ] || fail "dev Section $(field "$dev" Section)"
# depends DEB PACKAGE [CONDITION]: the package's Depends names PACKAGE (with
# exactly that version condition, as in "= 2.0.8.62182").
depends() {
  local all
  all=$(field "$1" Depends)
  tr ',' '\n' <<<"$all" | awk -v name="$2" -v condition="${3:-}" '
    { sub(/^ +/, ""); rest = $0; sub(/^[^ ]+ ?/, "", rest)
      if ($1 == name && (condition == "" || rest == "(" condition ")")) found = 1 }
    END { exit !found }' || fail "$(basename "$1") Depends '$all' lacks $2${3:+ ($3)}"
}
depends "$runtime" libc6
depends "$runtime" libstdc++6
depends "$dev" "libquelvorsn$major" "= $version"
depends "$tools" "libquelvorsn$major" "= $version"
depends "$tools" libc6
depends "$usbemu" libumockdev0
# The library's loader cache is refreshed by dpkg's trigger alone, without
# maintainer scripts of the package's own.
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
  fail "runtime package has no ldconfig trigger"
if dpkg-deb --ctrl-tarfile "$runtime" | tar -t | grep -E 'post(inst|rm)$'; then
  fail "runtime package has maintainer scripts"
fi
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs >"$work/shlibs" 2>/dev/null || fail "runtime package has no shlibs file"
grep -qx "libQuelvorSN $major libquelvorsn$major (>= $version)" "$work/shlibs" || fail "shlibs: $(cat "$work/shlibs")"

step "lintian"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh installs it)"
lintian --fail-on error,warning "$runtime" "$dev" "$tools" "$usbemu" >"$work/lintian.txt" 2>&1 ||
  fail "lintian: $(grep -v 'root privileges' "$work/lintian.txt")"

step "unpacked packages: no run paths, qlsn runs, the development files build the example"
unpacked=$work/root
for deb in "$runtime" "$dev" "$tools" "$usbemu"; do dpkg-deb -x "$deb" "$unpacked"; done
while read -r file; do
  if head -c 4 "$file" | grep -q $'^\x7fELF' && readelf -d "$file" | grep -E 'R(UN)?PATH'; then
    fail "${file#"$unpacked"} keeps a run path"
  fi
done < <(find "$unpacked" -type f)
libdir=$(dirname "$(find "$unpacked" -name "libQuelvorSN.so.$major" -print -quit)")
env -i LD_LIBRARY_PATH="$libdir" "$unpacked/usr/bin/qlsn" info sim://demo >"$work/info.txt" 2>&1 ||
  { cat "$work/info.txt" >&2; fail "the packaged qlsn"; }
grep -q "^channels *3 " "$work/info.txt" || fail "packaged qlsn info: $(cat "$work/info.txt")"
gzip -t "$unpacked/usr/share/man/man1/qlsn.1.gz" || fail "qlsn.1.gz"
logged "$work/examples.configure.log" "$cmake" -S "$unpacked/usr/share/doc/QuelvorSN/examples" -B "$work/examples" \
  -G Ninja -DCMAKE_PREFIX_PATH="$unpacked/usr" -DCMAKE_BUILD_TYPE=Release
logged "$work/examples.build.log" "$cmake" --build "$work/examples"
env -i LD_LIBRARY_PATH="$libdir" "$work/examples/example_stream_demo" sim://demo 0.2 >"$work/demo.txt" 2>&1 ||
  { cat "$work/demo.txt" >&2; fail "the example built against the unpacked packages"; }
env -i LD_LIBRARY_PATH="$libdir" "$work/examples/example_cpp_stream_demo" sim://demo 0.2 >"$work/demo-cxx.txt" 2>&1 ||
  { cat "$work/demo-cxx.txt" >&2; fail "the C++ example built against the unpacked packages"; }
grep -q " frames in .*, 0 error events" "$work/demo-cxx.txt" || fail "packaged C++ example: $(cat "$work/demo-cxx.txt")"
includedir=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=includedir quelvorsn)
[ "$(cd "$includedir" && pwd -P)" = "$(cd "$unpacked/usr/include" && pwd -P)" ] || fail "packaged .pc: includedir $includedir"
echo "package test passed"
