#!/usr/bin/env bash
# Builds corvane.exe and its tests for 64-bit Windows: scripts/build-windows.sh DIR [CMAKE_ARGS...]
# The libraries come from scripts/windows-deps.sh (built on first use, then from its cache);
# the tree is cross-compiled with cmake/mingw-w64-x86_64.cmake, and its programs run under
# wine (ctest --test-dir DIR). `cmake --build DIR --target windows-zip` then packs the release.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
deps=$(bash "$root/scripts/windows-deps.sh")
bash "$root/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCORVANE_WINDOWS_DEPS="$deps" -DCORVANE_BENCH=OFF "$@"
