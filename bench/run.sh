#!/usr/bin/env bash
# The benchmark: bash bench/run.sh [DELAY_MS]
# Builds a release tree with the loopback server, writes the synthetic packs
# (bench/make_pack.sh), serves them on 127.0.0.1 twice, without delay and with DELAY_MS
# (default 30) before every response, and prints the wall time and peak memory of
# `corvane install --side server` next to curl --parallel fetching the same URLs, bsdtar and
# Info-ZIP unzip unpacking the same archives, the best pipeline of those tools, and the ratios.
# BENCH_LARGE=1 adds an archive of 100,000 tiny members and a 100,000-entry pack whose URLs
# mostly answer 404. Each figure is the best wall time of BENCH_RUNS runs (default 3), with
# that run's peak memory, each run into an emptied output folder. Last, the 100 MiB archive
# served at 10 MiB/s per connection, as hosts that cap each connection do, for corvane, curl on
# one connection and curl fetching 8 ranges at once. BENCH_SECTIONS (default
# "pack extract tiny cap") picks the sections to run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
delay=${1:-30}
sections=" ${BENCH_SECTIONS:-pack extract tiny cap} "
cd "$root"
bash scripts/setup.sh libarchive-tools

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
bash bench/make_pack.sh "$work/data"
site=$work/data/site

if [[ ${BENCH_LARGE:-0} == 1 ]]; then
  echo "== writing the large cases"
  mkdir -p "$work/build-many/many"
  head -c $((100000 * 64)) /dev/urandom >"$work/many.blob"
  (cd "$work/build-many/many" && split -a 6 -d -b 64 "$work/many.blob" m-)
  (cd "$work/build-many" && zip -q -r "$site/many.zip" many)
  rm -rf "$work/build-many" "$work/many.blob"
  printf '{"name": "Bench many", "simplename": "bench-many", "author": "bench", "version": "1.0",
  "mcl-version": {"type": "directory", "children": {}},
  "files": {"type": "directory", "children": {
    "many": {"type": "zip-archive", "filename": "//", "version": "1.0.0.0", "url": "{{BASE}}/many.zip"}}}}\n' \
    >"$site/many.json"
  # Every 100th URL exists; the others answer 404.
  awk 'BEGIN { for (i = 0; i < 100000; i++) printf "%s\n", (i % 100 == 0 ? "mods/mod-000.jar" : "missing/m-" i ".jar") }' \
    >"$work/data/missing.urls"
  children=$(awk '{ printf "%s\"e%06d\": {\"type\": \"file\", \"filename\": \"e%06d.jar\", \"version\": \"1.0.0.0\", \"url\": \"{{BASE}}/%s\"}", (NR > 1 ? "," : ""), NR, NR, $0 }' \
    "$work/data/missing.urls")
  printf '{"name": "Bench missing", "simplename": "bench-missing", "author": "bench", "version": "1.0",
  "mcl-version": {"type": "directory", "children": {}},
  "files": {"type": "directory", "children": {"m": {"type": "directory", "children": {%s}}}}}\n' \
    "$children" >"$site/missing.json"
fi

# serve DELAY_MS [RATE]: starts a server on the site that holds each response back by
# DELAY_MS, sends each body at no more than RATE bytes a second when given, and stops by
# itself after half an hour at the latest; sets base.
serve() {
  local url=$work/server-$1-${2:-0}.url
  if [[ -n ${2:-} ]]; then
    "$build/corvane_example_server" --rate "$2" "$site" 1800 "$1" >"$url" &
  else
    "$build/corvane_example_server" "$site" 1800 "$1" >"$url" &
  fi
  server_pids+=($!)
  for _ in $(seq 100); do
    [[ -s $url ]] && break
    sleep 0.05
  done
  base=$(head -n 1 "$url")
}

has() {
  [[ $sections == *" $1 "* ]]
}

# measure NAME DIR COMMAND...: runs COMMAND BENCH_RUNS times with its output discarded, DIR
# (unless "-") emptied before each run; sets secs and mib from the fastest run.
runs=${BENCH_RUNS:-3}
measure() {
  local name=$1 dir=$2
  shift 2
  secs="" mib=""
  for _ in $(seq "$runs"); do
    if [[ $dir != - ]]; then
      rm -rf "$dir"
      mkdir -p "$dir"
    fi
    local status=0
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 </dev/null \
      || status=$?
    if ((status != 0)) && [[ $name != missing* ]]; then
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

# curl_config FILE LIST OUTDIR: a curl config that fetches each path of LIST into OUTDIR.
curl_config() {
  local file=$1 list=$2 outdir=$3
  mkdir -p "$outdir"
  awk -v base="$base" -v out="$outdir" '{
    name = $0; gsub("/", "_", name);
    printf "url = \"%s/%s\"\noutput = \"%s/%d-%s\"\n", base, $0, out, NR, name
  }' "$list" >"$file"
}

# curl_fetch NAME PARALLEL LIST: curl --parallel fetching LIST; sets secs and mib.
curl_fetch() {
  rm -rf "$work/$1-out"
  curl_config "$work/$1.curl" "$3" "$work/$1-out"
  measure "$1" "$work/$1-out" curl --parallel --parallel-max "$2" -s -S -K "$work/$1.curl"
}

install() {
  local name=$1 pack=$2
  shift 2
  rm -rf "$work/$name-mc"
  measure "$name" "$work/$name-mc" env "$@" "$corvane" -m "$work/$name-mc" --side server install \
    "$base/$pack"
  if [[ $name != missing* ]] && grep -q "Error" "$work/$name.out"; then
    echo "$name logged errors:" >&2
    grep "Error" "$work/$name.out" | head -n 5 >&2
    exit 1
  fi
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

sum() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'
}

min() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a < b ? a : b) }'
}

row() {
  printf '  %-52s %7s s %8s MiB\n' "$1" "$2" "$3"
}

echo
echo "== $(nproc) cores; the whole pack: 300 jars, config.zip (2,000 files," \
  "$(du -h "$site/config.zip" | cut -f1)), resources.zip (8,091 files," \
  "$(du -h "$site/resources.zip" | cut -f1))"

# The extractors, once: their time does not depend on the server.
serve 0
curl_fetch archives 8 <(printf 'config.zip\nresources.zip\n')
mkdir -p "$work/x"
measure bsdtar-config "$work/x" bsdtar -x -f "$work/archives-out/1-config.zip" -C "$work/x"
bsdtar_config=$secs
rm -rf "$work/x" && mkdir -p "$work/x"
measure bsdtar-resources "$work/x" bsdtar -x -f "$work/archives-out/2-resources.zip" -C "$work/x"
bsdtar_resources=$secs
bsdtar_both=$(sum "$bsdtar_config" "$bsdtar_resources")
rm -rf "$work/x"
measure unzip-config "$work/x" unzip -q -o "$work/archives-out/1-config.zip" -d "$work/x"
unzip_config=$secs
measure unzip-resources "$work/x" unzip -q -o "$work/archives-out/2-resources.zip" -d "$work/x"
unzip_resources=$secs
rm -rf "$work/x"
row "bsdtar, both archives" "$bsdtar_both" "-"
row "unzip, both archives" "$(sum "$unzip_config" "$unzip_resources")" "-"

declare -A pipeline corvane_full
for d in 0 "$delay"; do
  has pack || break
  [[ $d == 0 ]] || serve "$d"
  echo
  echo "  -- $d ms per request"
  install "full-$d" pack.json
  corvane_full[$d]=$secs
  row "corvane install (16 jobs, the default)" "$secs" "$mib"
  if [[ $d == 0 ]]; then
    install "sums-$d" pack-sums.json
    row "corvane install, sha256 and size on every entry" "$secs" "$mib"
    echo "  checksums / none:     $(ratio "$secs" "${corvane_full[$d]}")  (target: at most 1.05)"
    install "one-$d" pack.json CORVANE_RANGES=0
    row "corvane install, CORVANE_RANGES=0" "$secs" "$mib"
    echo "  ranges / one connection each: $(ratio "${corvane_full[$d]}" "$secs")"
  fi
  curl_fetch "curl8-$d" 8 "$work/data/pack.urls"
  c8=$secs
  row "curl --parallel-max 8, download only" "$secs" "$mib"
  curl_fetch "curl16-$d" 16 "$work/data/pack.urls"
  c16=$secs
  row "curl --parallel-max 16, download only" "$secs" "$mib"
  pipeline[$d]=$(sum "$(min "$c8" "$c16")" "$bsdtar_both")
  row "best pipeline: fastest download + bsdtar" "${pipeline[$d]}" "-"
  echo "  corvane / pipeline:   $(ratio "${corvane_full[$d]}" "${pipeline[$d]}")" \
    "(target: at most $([[ $d == 0 ]] && echo 0.9 || echo 0.8) on 8+ cores)"
done

base=$(head -n 1 "$work/server-0-0.url")
if has extract; then
  echo
  echo "== extraction of resources.zip (100 MiB, 8,091 members), 0 ms"
  rm -rf "$work/x" && mkdir -p "$work/x"
  measure unzip-corvane "$work/x" "$build/corvane_unzip_bench" unzip "$work/archives-out/2-resources.zip" "$work/x" 0
  rm -rf "$work/x"
  row "corvane's unzip, its default threads (extraction alone)" "$secs" "$mib"
  row "bsdtar resources.zip" "$bsdtar_resources" "-"
  row "unzip resources.zip" "$unzip_resources" "-"
  echo "  corvane / bsdtar:     $(ratio "$secs" "$bsdtar_resources")  (target: at most 0.5 on 8+ cores)"
  install resources-0 resources.json
  resources_install=$secs
  row "corvane install of resources.zip alone (download + unpack)" "$secs" "$mib"
  curl_fetch curl-resources 1 <(printf 'resources.zip\n')
  row "curl resources.zip, download only" "$secs" "$mib"
  echo "  corvane / (curl + bsdtar): $(ratio "$resources_install" "$(sum "$secs" "$bsdtar_resources")")"

fi

if has tiny; then
  echo
  echo "== 4 KiB files in one folder, 0 ms"
  declare -A per_file
  for count in 1000 4000 16000; do
    install "tiny-$count" "tiny-$count.json"
    t=$secs
    row "corvane install, $count files" "$secs" "$mib"
    curl_fetch "curl-tiny-$count" 8 "$work/data/tiny-$count.urls"
    row "curl --parallel-max 8, $count files" "$secs" "$mib"
    per_file[$count]=$(awk -v a="$t" -v n="$count" 'BEGIN { printf "%.6f", a / n }')
    echo "  corvane / curl:       $(ratio "$t" "$secs")$([[ $count == 4000 ]] && echo '  (target: at most 1.3)')"
  done
  echo "  time per file, 16,000 / 1,000: $(ratio "${per_file[16000]}" "${per_file[1000]}")  (target: at most 1.3)"
fi

if has cap; then
  echo
  echo "== resources.zip (100 MiB) at 10 MiB/s per connection, 0 ms"
  serve 0 $((10 << 20))
  install cap-corvane resources.json
  cap_corvane=$secs
  row "corvane install of resources.zip (download + unpack)" "$secs" "$mib"
  install cap-corvane-one resources.json CORVANE_RANGES=0
  row "the same with CORVANE_RANGES=0 (one connection)" "$secs" "$mib"
  curl_fetch cap-curl 1 <(printf 'resources.zip\n')
  cap_curl=$secs
  row "curl resources.zip, one connection" "$secs" "$mib"
  # curl's own parallel ranges: 8 parts at once into 8 files, not joined.
  size=$(stat -c %s "$site/resources.zip")
  part=$(((size + 7) / 8))
  awk -v base="$base" -v out="$work/cap-ranges-out" -v size="$size" -v part="$part" 'BEGIN {
    for (i = 0; i * part < size; i++) {
      last = (i + 1) * part - 1; if (last >= size) last = size - 1;
      printf "url = \"%s/resources.zip\"\nrange = \"%d-%d\"\noutput = \"%s/part-%d\"\n", base, i * part, last, out, i
    }
  }' >"$work/cap-ranges.curl"
  # --parallel-immediate: 8 connections at once, not one that is first asked to multiplex.
  measure cap-curl-ranges "$work/cap-ranges-out" curl --parallel --parallel-immediate \
    --parallel-max 8 -s -S -K "$work/cap-ranges.curl"
  row "curl, 8 ranges at once (download only, not joined)" "$secs" "$mib"
  echo "  corvane / curl one connection: $(ratio "$cap_corvane" "$cap_curl");" \
    "corvane / curl 8 ranges: $(ratio "$cap_corvane" "$secs")  (target: corvane at most 2.0 s)"
fi

if [[ ${BENCH_LARGE:-0} == 1 ]]; then
  echo
  echo "== an archive of 100,000 tiny members, 0 ms"
  install many-0 many.json
  many=$secs
  row "corvane install of many.zip" "$secs" "$mib"
  mkdir -p "$work/x"
  measure bsdtar-many "$work/x" bsdtar -x -f "$site/many.zip" -C "$work/x"
  row "bsdtar many.zip" "$secs" "$mib"
  echo "  corvane / bsdtar:     $(ratio "$many" "$secs")  (target: at most 1.0)"
  rm -rf "$work/x"
  measure unzip-many "$work/x" unzip -q -o "$site/many.zip" -d "$work/x"
  row "unzip many.zip" "$secs" "$mib"
  rm -rf "$work/x"

  echo
  echo "== a 100,000-entry pack whose URLs mostly answer 404, 0 ms (at most 15 minutes)"
  install missing-0 missing.json timeout 900
  missing=$secs
  row "corvane install" "$secs" "$mib"
  curl_fetch missing-curl 8 "$work/data/missing.urls"
  row "curl --parallel-max 8" "$secs" "$mib"
  echo "  corvane / curl:       $(ratio "$missing" "$secs")  (target: at most 1.5)"
fi
