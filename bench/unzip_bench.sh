#!/usr/bin/env bash
# The extraction benchmark: bash bench/unzip_bench.sh [RUNS]
# Builds a release tree, writes three archives with bench/unzip_bench.cc (a resource-pack-like
# archive of about 8,000 members and 100 MiB, 100,000 tiny members, and 2,000 deflated texts
# where inflating is most of the work), and prints the best
# wall time of RUNS (default 3) extractions into an empty folder on the disk for corvane's
# unzip with 1, 2 and 8 threads (and 8 with libzip's stream for every member), bsdtar -xf and
# Info-ZIP unzip -q, with peak memory and each time's ratio to bsdtar's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
cd "$root"
bash scripts/setup.sh libarchive-tools
for tool in bsdtar unzip; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool (apt-get install libarchive-tools unzip)" >&2
    exit 1
  }
done

build=$root/build-bench
echo "== building $build"
bash scripts/build.sh "$build" -DCORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
helper=$build/corvane_unzip_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/unzip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== writing the archives"
"$helper" resources "$work/resources.zip"
"$helper" tiny "$work/tiny.zip" 100000
"$helper" texts "$work/texts.zip"

# best ARCHIVE NAME COMMAND...: the best wall time and peak memory of RUNS runs, each into
# a fresh empty folder ({} in COMMAND stands for it); sets secs and mib.
best() {
  local name=$1
  shift
  secs="" mib=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    mkdir "$work/out"
    sync
    local args=("${@//\{\}/$work/out}")
    /usr/bin/time -f "%e %M" -o "$work/time" "${args[@]}" >"$work/log" 2>&1 </dev/null || {
      echo "$name failed:" >&2
      tail -n 20 "$work/log" >&2
      exit 1
    }
    local s kib
    read -r s kib <"$work/time"
    if [[ -z $secs ]] || awk -v a="$s" -v b="$secs" 'BEGIN { exit !(a < b) }'; then
      secs=$s
      mib=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
    fi
  done
}

report() {
  local archive=$1
  local size members
  size=$(du -m "$archive" | cut -f1)
  members=$(unzip -Z1 "$archive" | wc -l)
  echo
  echo "== $(basename "$archive"): $members members, $size MiB; best of $runs; $(nproc) cores;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
  best bsdtar bsdtar -xf "$archive" -C {}
  local base=$secs
  printf '%-28s %7s s %8s MiB\n' "bsdtar -xf" "$secs" "$mib"
  best unzip unzip -q "$archive" -d {}
  printf '%-28s %7s s %8s MiB  %5s x bsdtar\n' "unzip -q" "$secs" "$mib" \
    "$(awk -v a="$secs" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
  for threads in 1 2 8 "8 stream"; do
    # shellcheck disable=SC2086
    best corvane "$helper" unzip "$archive" {} $threads
    printf '%-28s %7s s %8s MiB  %5s x bsdtar\n' "corvane, $threads threads" "$secs" "$mib" \
      "$(awk -v a="$secs" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
  done
}

report "$work/resources.zip"
report "$work/tiny.zip"
report "$work/texts.zip"
