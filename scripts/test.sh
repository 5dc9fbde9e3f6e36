#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs every test twice:
# in a normal build and in an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

echo "== formatting"
mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.cc' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

jobs=$(nproc)

echo "== normal build"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build"
bash scripts/build.sh build-asan -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
