#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when any is missing;
# packages named as arguments are added to them (the benchmark adds its tools), and the
# argument "windows" stands for the Windows build's: the mingw-w64 cross compiler with posix
# threads, Debian's mingw zlib, wine, and the tools that unpack and build source packages.
set -euo pipefail

extra=()
for arg in "$@"; do
  if [[ $arg == windows ]]; then
    extra+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      libz-mingw-w64-dev wine wine64 dpkg-dev perl make)
  else
    extra+=("$arg")
  fi
done

packages=(
  g++ cmake ninja-build pkg-config clang-format clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libzip-dev libdeflate-dev zlib1g-dev nlohmann-json3-dev libfmt-dev libxxhash-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  curl unzip zip time man-db
  "${extra[@]}"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
