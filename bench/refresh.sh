#!/usr/bin/env bash
# The refresh benchmark: bash bench/refresh.sh [DELAY_MS]
# Builds the release tree of bench/run.sh, writes the synthetic packs (bench/make_pack.sh) and
# prints the wall time and peak memory of `corvane refresh` on the whole pack (300 jars and
# two archives, 130 MiB), once taking the bytes from the folder (--from) next to sha256sum over
# the same files, and once fetching the URLs from a loopback server without delay and with
# DELAY_MS (default 30) before every response, next to curl --parallel fetching them and
# sha256sum hashing what it fetched. Each figure is the best of three runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
delay=${1:-30}
cd "$root"

build=$root/build-bench
echo "== building $build"
bash scripts/build.sh "$build" -DCORVANE_TESTS=OFF -DCORVANE_EXAMPLE_SERVER=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
corvane=$build/corvane

work=$(mktemp -d)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== writing the synthetic packs"
bash bench/make_pack.sh "$work/data" 1000 >/dev/null
site=$work/data/site

# serve DELAY_MS: a server on the site holding each response back by DELAY_MS; sets base.
serve() {
  "$build/corvane_example_server" "$site" 1800 "$1" >"$work/server-$1.url" &
  server_pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/server-$1.url ]] && break
    sleep 0.05
  done
  base=$(head -n 1 "$work/server-$1.url")
}

# best NAME COMMAND...: the best wall time of three runs of COMMAND and its peak memory then;
# sets secs and mib. COMMAND may exit with 1 (refresh --check with changes).
best() {
  local name=$1
  shift
  secs=""
  for _ in 1 2 3; do
    local status=0
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 </dev/null \
      || status=$?
    if ((status > 1)); then
      echo "$name failed with status $status:" >&2
      tail -n 20 "$work/$name.out" >&2
      exit 1
    fi
    local s kib
    read -r s kib < <(tail -n 1 "$work/$name.time")
    if [[ -z $secs ]] || awk -v a="$s" -v b="$secs" 'BEGIN { exit !(a < b) }'; then
      secs=$s
      mib=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
    fi
  done
}

row() {
  printf '  %-56s %7s s %8s MiB\n' "$1" "$2" "$3"
}

# The definition as an author keeps it, its URLs on `base`, without digests or sizes.
definition() {
  sed "s|{{BASE}}|$base|g" "$site/pack.json" >"$work/pack.json"
}

paths=$work/data/pack.urls
echo
echo "== $(nproc) cores; the whole pack: $(wc -l <"$paths") files, $(du -sh "$site" | cut -f1) on the site"

serve 0
definition
best from-folder "$corvane" refresh --check "$work/pack.json" --from "$site"
row "corvane refresh --from (sha256 and size of every file)" "$secs" "$mib"
best sha256sum-1 bash -c "cd '$site' && xargs -a '$paths' sha256sum >/dev/null"
row "sha256sum, one process" "$secs" "$mib"
best sha256sum-8 bash -c "cd '$site' && xargs -a '$paths' -P 8 -n 16 sha256sum >/dev/null"
row "sha256sum, 8 processes (xargs -P 8)" "$secs" "$mib"

for d in 0 "$delay"; do
  [[ $d == 0 ]] || serve "$d"
  definition
  best "from-urls-$d" "$corvane" refresh --check "$work/pack.json"
  row "corvane refresh from the URLs, $d ms per request" "$secs" "$mib"
  awk -v base="$base" -v out="$work/curl-out" '{
    name = $0; gsub("/", "_", name);
    printf "url = \"%s/%s\"\noutput = \"%s/%d-%s\"\n", base, $0, out, NR, name
  }' "$paths" >"$work/fetch.curl"
  best "curl-$d" bash -c "rm -rf '$work/curl-out' && mkdir -p '$work/curl-out' \
    && curl --parallel --parallel-max 16 -s -S -K '$work/fetch.curl' \
    && cd '$work/curl-out' && ls | xargs -P 8 -n 16 sha256sum >/dev/null"
  row "curl --parallel-max 16, then sha256sum -P 8, $d ms" "$secs" "$mib"
done
