#!/usr/bin/env bash
# Writes the synthetic packs below OUT: bench/make_pack.sh OUT [TINY_COUNTS...]
#   OUT/site/mods/*.jar        300 files of random bytes, sized like real mod jars (20 KiB to
#                              8 MiB, most of them a few hundred KiB)
#   OUT/site/config.zip        an archive of 2,000 small text files in 20 folders
#   OUT/site/resources.zip     an archive of 100 MiB in 8,091 members that do not compress,
#                              like textures and sounds
#   OUT/site/mods.json         a pack of the 300 jars alone
#   OUT/site/pack.json         the whole pack: the jars and both archives
#   OUT/site/pack-sums.json    the whole pack with "sha256" and "size" on every entry
#   OUT/site/resources.json    a pack of resources.zip alone
#   OUT/site/tiny-N/*.bin      for each N of TINY_COUNTS (default 1000 4000 16000): N files of
#                              4 KiB in one folder, and OUT/site/tiny-N.json, their pack
#   OUT/*.urls                 each pack's paths below the site, one a line
# The same OUT gives the same sizes every time.
set -euo pipefail

out=$1
shift
tiny_counts=("$@")
if ((${#tiny_counts[@]} == 0)); then
  tiny_counts=(1000 4000 16000)
fi
site=$out/site
rm -rf "$out"
mkdir -p "$site/mods" "$out/build/config" "$out/build/resources"

# Jar sizes from a fixed log-normal spread: median 256 KiB.
awk 'BEGIN {
  srand(20240607);
  for (i = 0; i < 300; i++) {
    u1 = rand(); u2 = rand(); if (u1 < 1e-9) u1 = 1e-9;
    z = sqrt(-2 * log(u1)) * cos(6.283185307 * u2);
    size = int(262144 * exp(1.1 * z));
    if (size < 20480) size = 20480;
    if (size > 8388608) size = 8388608;
    printf "%03d %d\n", i, size;
  }
}' >"$out/mods.sizes"

while read -r index size; do
  head -c "$size" /dev/urandom >"$site/mods/mod-$index.jar"
  echo "mods/mod-$index.jar" >>"$out/mods.urls"
done <"$out/mods.sizes"

# Config: 2,000 small text files in 20 folders.
awk -v root="$out/build/config" 'BEGIN {
  for (f = 0; f < 20; f++) {
    folder = sprintf("%s/cfg%02d", root, f);
    system("mkdir -p " folder);
    for (n = 0; n < 100; n++) {
      path = sprintf("%s/settings-%02d.toml", folder, n);
      line = "";
      for (k = 1; k <= 10 + n % 50; k++) line = line (k > 1 ? "," : "") k;
      printf "option-%02d-%02d = %s\n", f, n, line > path;
      close(path);
    }
  }
}'
(cd "$out/build/config" && zip -q -r "$site/config.zip" .)

# Resources: 100 MiB cut into 8,091 members in 10 folders.
head -c 104857600 /dev/urandom >"$out/build/blob"
(cd "$out/build/resources" && split -a 4 -d -b 12960 "$out/build/blob" asset-)
for folder in $(seq 0 9); do
  mkdir -p "$out/build/resources/textures-$folder"
done
(cd "$out/build/resources" && for f in asset-*; do
  n=${f#asset-}
  mv "$f" "textures-$((10#$n % 10))/$f.png"
done)
(cd "$out/build/resources" && zip -q -r -0 "$site/resources.zip" .)
rm -rf "$out/build"

# pack NAME CHILDREN: a pack whose "files" holds CHILDREN.
pack() {
  printf '{"name": "Bench %s", "simplename": "bench-%s", "author": "bench", "version": "1.0",
  "mcl-version": {"type": "directory", "children": {}},
  "files": {"type": "directory", "children": {%s}}}\n' "$1" "$1" "$2"
}

# checks FILE: with SUMS=1, the "sha256" and "size" members for FILE below the site.
checks() {
  if [[ ${SUMS:-0} == 1 ]]; then
    printf ', "sha256": "%s", "size": %s' "$(sha256sum "$site/$1" | cut -d' ' -f1)" \
      "$(stat -c %s "$site/$1")"
  fi
}

mods_json() {
  local first=1
  while read -r index size; do
    ((first)) || printf ','
    first=0
    printf '"mod-%s": {"type": "file", "filename": "mod-%s.jar", "version": "1.0.0.0", "url": "{{BASE}}/mods/mod-%s.jar"%s}' \
      "$index" "$index" "$index" "$(checks "mods/mod-$index.jar")"
  done <"$out/mods.sizes"
}
# pack_parts: sets mods, config and resources, the entries of the whole pack.
pack_parts() {
  mods='"mods": {"type": "directory", "children": {'$(mods_json)'}}'
  config='"config": {"type": "zip-archive", "version": "1.0.0.0", "url": "{{BASE}}/config.zip"'$(checks config.zip)'}'
  resources='"resources": {"type": "zip-archive", "filename": "resourcepacks", "version": "1.0.0.0", "url": "{{BASE}}/resources.zip"'$(checks resources.zip)'}'
}
SUMS=1 pack_parts
pack full "$mods, $config, $resources" >"$site/pack-sums.json"
pack_parts
pack mods "$mods" >"$site/mods.json"
pack full "$mods, $config, $resources" >"$site/pack.json"
pack resources "$resources" >"$site/resources.json"
cp "$out/mods.urls" "$out/pack.urls"
printf 'config.zip\nresources.zip\n' >>"$out/pack.urls"

for count in "${tiny_counts[@]}"; do
  dir=$site/tiny-$count
  mkdir -p "$dir"
  head -c $((count * 4096)) /dev/urandom >"$out/tiny.blob"
  (cd "$dir" && split -a 6 -d -b 4096 "$out/tiny.blob" t- && for f in t-*; do mv "$f" "$f.bin"; done)
  rm "$out/tiny.blob"
  (cd "$site" && ls "tiny-$count" | sed "s|^|tiny-$count/|") >"$out/tiny-$count.urls"
  children=$(awk -v n="$count" '{
    name = $0; sub(/^.*\//, "", name);
    printf "%s\"%s\": {\"type\": \"file\", \"version\": \"1.0.0.0\", \"url\": \"{{BASE}}/%s\"}",
      (NR > 1 ? "," : ""), name, $0
  }' "$out/tiny-$count.urls")
  pack "tiny-$count" '"tiny": {"type": "directory", "children": {'"$children"'}}' \
    >"$site/tiny-$count.json"
done
