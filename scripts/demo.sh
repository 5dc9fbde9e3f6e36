#!/usr/bin/env bash
# Builds Corvane and shows install, update and uninstall of the example pack, served from a
# loopback server into a throwaway Minecraft folder. Leaves nothing running and nothing
# outside its temporary folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build >/dev/null

work=$(mktemp -d -t corvane-demo-XXXXXX)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The web site: both versions of the definition and the pack's files, archives zipped here.
mkdir -p "$work/site"
cp examples/pack-v1.json examples/pack-v2.json "$work/site/"
cp -r examples/files "$work/site/files"
for v in v1 v2; do
  (cd "$work/site/files/config-$v" && zip -qr "../config-$v.zip" .)
done

# A Minecraft folder as the launcher leaves it.
minecraft="$work/minecraft"
mkdir -p "$minecraft"
cp examples/launcher_profiles.json "$minecraft/"

build/corvane_example_server "$work/site" 600 >"$work/server.out" &
server_pid=$!
for _ in $(seq 1 100); do
  [[ -s $work/server.out ]] && break
  sleep 0.05
done
base=$(head -n 1 "$work/server.out")

corvane="$root/build/corvane"
show() {
  echo
  echo "\$ $*"
}
tree() {
  (cd "$1" && find . -mindepth 1 | sort | sed 's|^\./|    |')
}

show "corvane -m $minecraft install $base/pack-v1.json   (answering n to Forge)"
echo n | "$corvane" -m "$minecraft" install "$base/pack-v1.json"
echo "  installed files:"
tree "$minecraft/corvane/example-pack"

show "corvane -m $minecraft update example-pack   (answering n to Forge)"
echo n | "$corvane" -m "$minecraft" update example-pack
echo "  installed files:"
tree "$minecraft/corvane/example-pack"

show "corvane -m $minecraft uninstall example-pack   (answering y)"
echo y | "$corvane" -m "$minecraft" uninstall example-pack
if [[ -e $minecraft/corvane/example-pack ]]; then
  echo "the install folder is still there" >&2
  exit 1
fi
echo "  the install folder is gone; the launcher profile was removed again."
