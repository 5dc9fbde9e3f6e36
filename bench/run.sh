#!/usr/bin/env bash
# The transfer benchmark: bash bench/run.sh [DELAY_MS]
# Builds a release tree with the loopback server, writes the synthetic pack (bench/make_pack.sh),
# serves it on 127.0.0.1 with DELAY_MS (default 30) before every response, and prints the wall
# time and peak memory of `corvane install` next to `curl --parallel --parallel-max 8` fetching
# the same URLs and Info-ZIP `unzip` unpacking the same archives, with their ratios. Each
# figure comes from one run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
delay=${1:-30}
cd "$root"
bash scripts/setup.sh

build=$root/build-bench
echo "== building $build"
bash scripts/build.sh "$build" -DCORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
corvane=$build/corvane

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== writing the synthetic pack"
bash bench/make_pack.sh "$work/data"
site=$work/data/site

# The server stops by itself after ten minutes at the latest.
"$build/corvane_example_server" "$site" 600 "$delay" >"$work/server.url" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/server.url ]] && break
  sleep 0.05
done
base=$(head -n 1 "$work/server.url")

# measure NAME COMMAND...: runs COMMAND with its output discarded; sets secs and mib.
measure() {
  local name=$1
  shift
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 </dev/null \
    || status=$?
  if ((status != 0)); then
    echo "$name failed with status $status:" >&2
    tail -n 20 "$work/$name.out" >&2
    exit 1
  fi
  local kib
  read -r secs kib <"$work/$name.time"
  mib=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
}

# curl_config FILE LIST OUTDIR: a curl config that fetches each path of LIST into OUTDIR.
curl_config() {
  local file=$1 list=$2 outdir=$3
  mkdir -p "$outdir"
  while read -r path; do
    printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$base" "$path" "$outdir" "${path//\//_}"
  done <"$list" >"$file"
}

install() {
  local name=$1 pack=$2
  shift 2
  measure "$name" env "$@" "$corvane" -m "$work/$name-mc" --side server install "$base/$pack"
  if grep -q "Error" "$work/$name.out"; then
    echo "$name logged errors:" >&2
    grep "Error" "$work/$name.out" | head -n 5 >&2
    exit 1
  fi
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

row() {
  printf '  %-44s %7s s %8s MiB\n' "$1" "$2" "$3"
}

echo
echo "== 300 jars ($(du -sh "$site/mods" | cut -f1)), ${delay} ms server delay per request"
install jobs8 mods.json CORVANE_JOBS=8
jobs8_secs=$secs
row "corvane install" "$secs" "$mib"
install jobs1 mods.json CORVANE_JOBS=1
jobs1_secs=$secs
row "corvane install, CORVANE_JOBS=1" "$secs" "$mib"
curl_config "$work/mods.curl" "$work/data/mods.urls" "$work/curl-mods"
measure curl-mods curl --parallel --parallel-max 8 -s -S -K "$work/mods.curl"
curl_secs=$secs
row "curl --parallel --parallel-max 8" "$secs" "$mib"
echo "  corvane / curl:                 $(ratio "$jobs8_secs" "$curl_secs")  (target: at most 1.3)"
echo "  CORVANE_JOBS=1 / corvane:       $(ratio "$jobs1_secs" "$jobs8_secs")  (target: at least 6)"

echo
echo "== the whole pack: 300 jars, config.zip ($(du -h "$site/config.zip" | cut -f1)," \
  "3000 files), resources.zip ($(du -h "$site/resources.zip" | cut -f1))"
install full pack.json
full_secs=$secs
full_mib=$mib
row "corvane install" "$secs" "$mib"
cp "$work/data/mods.urls" "$work/full.urls"
printf 'config.zip\nresources.zip\n' >>"$work/full.urls"
curl_config "$work/full.curl" "$work/full.urls" "$work/curl-full"
measure curl-full curl --parallel --parallel-max 8 -s -S -K "$work/full.curl"
fetch_secs=$secs
row "curl --parallel --parallel-max 8" "$secs" "$mib"
mkdir -p "$work/unzip"
measure unzip-config unzip -q -o "$work/curl-full/config.zip" -d "$work/unzip/config"
config_secs=$secs
row "unzip config.zip" "$secs" "$mib"
measure unzip-resources unzip -q -o "$work/curl-full/resources.zip" -d "$work/unzip/resources"
resources_secs=$secs
row "unzip resources.zip" "$secs" "$mib"
tools_secs=$(awk -v a="$fetch_secs" -v b="$config_secs" -v c="$resources_secs" \
  'BEGIN { printf "%.2f", a + b + c }')
echo "  corvane / (curl + unzip):       $(ratio "$full_secs" "$tools_secs")"
echo "  corvane peak memory:            $full_mib MiB  (target: under 64)"
