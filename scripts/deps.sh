#!/usr/bin/env bash
# Installs the Debian packages the project builds with. Run as root it
# installs what is missing; otherwise it names the missing packages.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev zlib1g-dev
  libhdf5-dev libusb-1.0-0-dev umockdev libumockdev-dev libisal-dev
  clang libclang-rt-14-dev
  binutils python3 python3-h5py
  help2man groff-base dpkg-dev file lintian
  python3-numpy python3-cffi python3-pytest python3-setuptools python3-wheel python3-venv
  python3-matplotlib
  nats-server libnats-dev
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The npm packages the tests use, at the versions their lock files pin
# (installed from the lock file, never resolved anew).
npm_packages() {
  local dir
  for dir in tests/nats/node; do
    [ -f "$root/$dir/package-lock.json" ] || continue
    if [ ! -d "$root/$dir/node_modules" ] || [ "$root/$dir/package-lock.json" -nt "$root/$dir/node_modules" ]; then
      if ! command -v npm >/dev/null 2>&1; then
        echo "deps: npm is missing (Debian's nodejs brings it); the NATS tests need the npm package nats" >&2
        return 1
      fi
      echo "deps: npm ci in $dir"
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) && touch "$root/$dir/node_modules"
    fi
  done
}
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  npm_packages
else
  echo "deps: missing Debian packages: ${missing[*]}" >&2
  echo "deps: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
