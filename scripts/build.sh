#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh DIR [CMAKE_ARGS...]
# A new tree uses Ninja; an existing one keeps the generator it was made with.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
generator=Ninja
if [[ -f $dir/CMakeCache.txt ]]; then
  cached=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$dir/CMakeCache.txt")
  if [[ -n $cached ]]; then
    generator=$cached
  fi
fi
cmake -S "$root" -B "$dir" -G "$generator" "$@" >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
