#!/usr/bin/env bash
# Writes a synthetic pack below OUT: bench/make_pack.sh OUT
#   OUT/site/mods/*.jar      300 files of random bytes, sized like real mod jars (20 KiB to
#                            8 MiB, most of them a few hundred KiB)
#   OUT/site/config.zip      an archive of 3000 small text files
#   OUT/site/resources.zip   an archive of about 100 MB of random bytes
#   OUT/site/mods.json       a pack of the 300 jars alone
#   OUT/site/pack.json       the whole pack: the jars and both archives
#   OUT/mods.urls            the jars' paths below the site, one a line
# The same OUT gives the same sizes every time.
set -euo pipefail

out=$1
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

# Config: 3000 small text files in 30 folders.
awk -v root="$out/build/config" 'BEGIN {
  for (f = 0; f < 30; f++) {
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

# Resources: 100 files of 1 MB that do not compress, like textures and sounds.
for file in $(seq -w 0 99); do
  head -c 1000000 /dev/urandom >"$out/build/resources/asset-$file.bin"
done
(cd "$out/build/resources" && zip -q -r "$site/resources.zip" .)
rm -rf "$out/build"

# The packs.
mods_json() {
  local first=1
  while read -r index size; do
    ((first)) || printf ','
    first=0
    printf '"mod-%s": {"type": "file", "filename": "mod-%s.jar", "version": "1.0.0.0", "url": "{{BASE}}/mods/mod-%s.jar"}' \
      "$index" "$index" "$index"
  done <"$out/mods.sizes"
}
mods=$(mods_json)
pack() {
  local name=$1 extra=$2
  printf '{"name": "Bench %s", "simplename": "bench-%s", "author": "bench", "version": "1.0",
  "mcl-version": {"type": "directory", "children": {}},
  "files": {"type": "directory", "children": {
    "mods": {"type": "directory", "children": {%s}}%s}}}\n' "$name" "$name" "$mods" "$extra"
}
pack mods "" >"$site/mods.json"
pack full ',
    "config": {"type": "zip-archive", "version": "1.0.0.0", "url": "{{BASE}}/config.zip"},
    "resources": {"type": "zip-archive", "filename": "resourcepacks", "version": "1.0.0.0", "url": "{{BASE}}/resources.zip"}' \
  >"$site/pack.json"
