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
  binutils python3 python3-h5py hdf5-tools
  help2man groff-base dpkg-dev file lintian
  python3-numpy python3-cffi python3-pytest python3-setuptools python3-wheel python3-venv
  python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "deps: missing Debian packages: ${missing[*]}" >&2
  echo "deps: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
