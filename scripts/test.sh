#!/usr/bin/env bash
# The CI run: installs what is missing, checks the formatting, then builds with warnings as
# errors and runs every test in a normal build, in a build without the Linux-only fast paths
# of the file-system room (the fallback every other system takes), in an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the transfer, walk and pack-operation tests in a
# ThreadSanitizer build, every test of the Windows build under wine and a smoke run of its
# release zip (CORVANE_WINDOWS=0 leaves that stage out), and each fuzz target for CORVANE_FUZZ_SECONDS (default 60; 0
# skips the fuzzing). A fuzz input that breaks a target is kept under fuzz/regressions/, where
# the normal tests replay it, and fails the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${CORVANE_FUZZ_SECONDS:-60}
if ! [[ $fuzz_seconds =~ ^[0-9]+$ ]]; then
  echo "CORVANE_FUZZ_SECONDS must be a whole number of seconds, not '$fuzz_seconds'" >&2
  exit 2
fi

echo "== formatting"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.cc' '*.h')
else
  mapfile -t sources < <(find app optrune tests fuzz examples bench -type f \
    \( -name '*.cc' -o -name '*.h' \) | sort)
fi
if ((${#sources[@]} == 0)); then
  echo "no sources to check under $root" >&2
  exit 1
fi
# With no file names clang-format would read standard input; give it none to wait for.
clang-format --dry-run --Werror "${sources[@]}" </dev/null

echo "== normal build"
bash scripts/build.sh build -DCORVANE_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== portable file-system build"
bash scripts/build.sh build-portable -DCORVANE_WERROR=ON -DCORVANE_PORTABLE_FS=ON \
  -DCORVANE_BENCH=OFF
ctest --test-dir build-portable --output-on-failure -j "$jobs"

echo "== sanitizer build"
bash scripts/build.sh build-asan -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== thread sanitizer build"
bash scripts/build.sh build-tsan -DCORVANE_WERROR=ON -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan --no-tests=error

# Cross-compiled with mingw-w64 on libraries built from Debian source packages (cached, see
# scripts/windows-deps.sh), run in a throwaway wine prefix with no display. CORVANE_WINDOWS=0
# leaves the stage out.
if [[ ${CORVANE_WINDOWS:-1} != 0 ]]; then
  echo "== Windows build, tests under wine"
  windows_started=$SECONDS
  bash scripts/setup.sh windows
  bash scripts/build-windows.sh build-windows -DCORVANE_WERROR=ON
  cmake --build build-windows --target windows-zip
  # corvane.exe stands alone: it may import only DLLs that every Windows has.
  imports=$(x86_64-w64-mingw32-objdump -p build-windows/corvane.exe | sed -n 's/^\s*DLL Name: //p')
  system_dll='^(kernel32|advapi32|user32|ws2_32|crypt32|bcrypt|secur32|shell32|ole32|iphlpapi|wldap32|normaliz|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$'
  while read -r dll; do
    if ! [[ ${dll,,} =~ $system_dll ]]; then
      echo "corvane.exe imports $dll, which is not a system DLL" >&2
      exit 1
    fi
  done <<<"$imports"
  echo "corvane.exe: $(stat -c %s build-windows/corvane.exe) bytes," \
    "stripped in the zip $(stat -c %s build-windows/windows-zip/corvane.exe); imports:" $imports
  WINEPREFIX=$(mktemp -d -t corvane-wine-XXXXXX)
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  stop_wine() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  }
  trap stop_wine EXIT
  # One server for the whole stage and one run to make the prefix: without them every test
  # program pays for a new wine start of several seconds.
  wineserver -p </dev/null >/dev/null 2>&1
  wine build-windows/windows-zip/corvane.exe --version </dev/null >/dev/null 2>&1 || true
  ctest --test-dir build-windows --output-on-failure -j "$jobs" --no-tests=error
  bash scripts/windows-smoke.sh build-windows/corvane-*-windows-x86_64.zip \
    build/corvane_example_server
  stop_wine
  trap - EXIT
  echo "Windows stage: $((SECONDS - windows_started)) s"
else
  echo "== Windows build skipped (CORVANE_WINDOWS=0)"
fi

if ((fuzz_seconds == 0)); then
  echo "== fuzzing skipped (CORVANE_FUZZ_SECONDS=0)"
  exit 0
fi

echo "== fuzz build"
# Warnings are errors in the g++ builds above; clang words some differently, so not here.
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCORVANE_FUZZ=ON \
  -DCORVANE_TESTS=OFF -DCORVANE_EXAMPLE_SERVER=OFF -DCORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== fuzzing, ${fuzz_seconds} s per target"
targets=(decoder unzip flags record journal zipdir)
# The unzip target writes a folder tree per input: in memory it runs about three times faster.
scratch=${TMPDIR:-/tmp}
if [[ -d /dev/shm && -w /dev/shm ]]; then
  scratch=/dev/shm
fi
pids=()
for name in "${targets[@]}"; do
  run=build-fuzz/runs/$name
  rm -rf "$run"
  mkdir -p "$run/corpus"
  # New inputs go to the scratch corpus first in the list; the kept seeds are only read.
  TMPDIR=$scratch build-fuzz/fuzz_"$name" -max_total_time="$fuzz_seconds" -timeout=25 \
    -rss_limit_mb=2048 -artifact_prefix="$run/" -print_final_stats=1 \
    "$run/corpus" "fuzz/corpus/$name" >"$run/log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  run=build-fuzz/runs/$name
  status=0
  wait "${pids[$i]}" || status=$?
  found=("$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-*)
  kept=()
  for input in "${found[@]}"; do
    [[ -f $input ]] || continue
    mkdir -p "fuzz/regressions/$name"
    cp "$input" "fuzz/regressions/$name/"
    kept+=("fuzz/regressions/$name/$(basename "$input")")
  done
  if ((status != 0 || ${#kept[@]} > 0)); then
    failed=1
    echo "fuzz_$name failed with status $status; its log ends:" >&2
    tail -n 40 "$run/log" >&2
    for input in "${kept[@]}"; do
      echo "kept $input: the regression test replays it" >&2
    done
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
    echo "fuzz_$name: ${runs:-?} inputs run, nothing found"
  fi
done
exit "$failed"
