#!/usr/bin/env bash
# The release's smoke run: scripts/windows-smoke.sh ZIP SERVER unpacks the release zip ZIP and
# runs its corvane.exe under wine (WINEPREFIX and the wineserver as the caller set them up):
# --version, then install, update and uninstall of the example pack, served by the demo's
# loopback server SERVER (a build's corvane_example_server) into a temporary Minecraft
# folder, checking the files each step leaves. CORVANE_SMOKE_RUN="" runs a native
# corvane given as ZIP instead (to check this script on Linux).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zip=$(readlink -f "$1")
server=$(readlink -f "$2")
run=${CORVANE_SMOKE_RUN-wine}

work=$(mktemp -d -t corvane-smoke-XXXXXX)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "windows smoke: $*" >&2
  exit 1
}

if [[ -n $run ]]; then
  mkdir "$work/release"
  (cd "$work/release" && unzip -q "$zip")
  [[ -f $work/release/README.md ]] || fail "the zip holds no README.md"
  corvane=("$run" "$work/release/corvane.exe")
else
  corvane=("$zip")
fi

mkdir -p "$work/site"
cp "$root"/examples/pack-v1.json "$root"/examples/pack-v2.json "$work/site/"
cp -r "$root/examples/files" "$work/site/files"
for v in v1 v2; do
  (cd "$work/site/files/config-$v" && zip -qr "../config-$v.zip" .)
done
minecraft=$work/minecraft
mkdir -p "$minecraft"
cp "$root/examples/launcher_profiles.json" "$minecraft/"

"$server" "$work/site" 600 >"$work/server.out" &
server_pid=$!
for _ in $(seq 1 200); do
  [[ -s $work/server.out ]] && break
  sleep 0.05
done
base=$(head -n 1 "$work/server.out")
[[ -n $base ]] || fail "the example server printed no address"

version=$("${corvane[@]}" --version | tr -d '\r')
[[ $version == *0.3* ]] || fail "--version printed '$version'"
echo "windows smoke: --version: $version"

pack=$minecraft/corvane/example-pack
echo n | "${corvane[@]}" -m "$minecraft" install "$base/pack-v1.json" >"$work/install.out" \
  || fail "install failed: $(cat "$work/install.out")"
for file in mods/example-core-1.0.jar mods/example-tools-1.0.jar config/example/core.cfg \
  config/example/tools.cfg options.txt corvane.json; do
  [[ -f $pack/$file ]] || fail "install left no $file: $(cat "$work/install.out")"
done
cmp -s "$pack/mods/example-core-1.0.jar" "$root/examples/files/mods/example-core-1.0.jar" \
  || fail "install wrote example-core-1.0.jar wrong"
grep -q '"Example Pack"' "$minecraft/launcher_profiles.json" || fail "install added no profile"

echo n | "${corvane[@]}" -m "$minecraft" update example-pack >"$work/update.out" \
  || fail "update failed: $(cat "$work/update.out")"
for file in mods/example-core-1.1.jar mods/example-extras-1.0.jar config/example/extras.cfg; do
  [[ -f $pack/$file ]] || fail "update left no $file: $(cat "$work/update.out")"
done
for file in mods/example-core-1.0.jar mods/example-tools-1.0.jar config/example/tools.cfg; do
  [[ ! -e $pack/$file ]] || fail "update left $file behind: $(cat "$work/update.out")"
done

echo y | "${corvane[@]}" -m "$minecraft" uninstall example-pack >"$work/uninstall.out" \
  || fail "uninstall failed: $(cat "$work/uninstall.out")"
[[ ! -e $pack ]] || fail "uninstall left the install folder: $(cat "$work/uninstall.out")"
if grep -q '"Example Pack"' "$minecraft/launcher_profiles.json"; then
  fail "uninstall left the profile"
fi
echo "windows smoke: install, update and uninstall of the example pack passed"
