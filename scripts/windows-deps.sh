#!/usr/bin/env bash
# Builds the Windows build's libraries as static x86-64 mingw libraries from their Debian
# source packages, fetched through apt and nothing else, and prints the folder they are in:
#   prefix=$(bash scripts/windows-deps.sh)
# The folder is ${CORVANE_WINDOWS_DEPS_CACHE:-$HOME/.cache/corvane}/windows-deps-<hash>, the
# hash being this script's own: a folder that is there and complete is reused as it is, and a
# change to this script builds a new one. zlib is Debian's mingw package (libz-mingw-w64-dev);
# curl (Schannel TLS, nghttp2 for HTTP/2), nghttp2, libzip, libdeflate, {fmt}, GoogleTest and
# OpenSSL's libcrypto are built; nlohmann/json and cpp-httplib are headers, xxHash one small
# library. Each source package is the version the Linux build's package comes from when that
# is installed, else the suite's newest. Build logs go to the folder's build/ beside it.
# CORVANE_WINDOWS_DEPS_JOBS sets the parallel jobs (default: the number of processors).
set -euo pipefail

script=$(readlink -f "$0")
hash=$(sha256sum "$script" | cut -c1-16)
cache=${CORVANE_WINDOWS_DEPS_CACHE:-$HOME/.cache/corvane}
prefix=$cache/windows-deps-$hash
jobs=${CORVANE_WINDOWS_DEPS_JOBS:-$(nproc)}

if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
for tool in "$cc" "$cxx" "$host-ar" "$host-ranlib" "$host-windres" cmake ninja dpkg-source perl make; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-deps: $tool is missing: run scripts/setup.sh windows" >&2
    exit 1
  fi
done
if [[ ! -f /usr/$host/lib/libz.a ]]; then
  echo "windows-deps: /usr/$host/lib/libz.a is missing: install libz-mingw-w64-dev" >&2
  exit 1
fi

# Everything is built in a scratch folder beside the prefix and moved into place once whole,
# so that an interrupted build leaves no prefix that looks complete.
work=$prefix.build
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources" \
  "$work/src" "$work/logs"
stage=$work/prefix
mkdir -p "$stage/include" "$stage/lib/pkgconfig"
started=$SECONDS

log() { echo "windows-deps: $*" >&2; }

# A private apt for source packages only: the machine's Debian suites as deb-src, with lists of
# its own, so the machine's apt state is neither read for sources nor changed.
sources=$work/apt/sources/debian-src.sources
: >"$sources"
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  # Stanzas are separated by blank lines; each Debian deb stanza is copied as deb-src.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
    "$file" >>"$sources"
done
if [[ -f /etc/apt/sources.list ]]; then
  sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >"$work/apt/sources/debian-src.list"
fi
if ! grep -q . "$sources" && ! grep -qs . "$work/apt/sources/debian-src.list"; then
  log "no Debian suites found in /etc/apt to take source packages from"
  exit 1
fi
apt_options=(
  -o "Dir::Etc::sourcelist=$work/apt/sources/debian-src.list"
  -o "Dir::Etc::sourceparts=$work/apt/sources"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
log "apt-get update of the source lists"
apt-get "${apt_options[@]}" update >"$work/logs/apt-update.log" 2>&1 || {
  cat "$work/logs/apt-update.log" >&2
  exit 1
}

# fetch SOURCE [BINARY]: unpacks the source package SOURCE under src/, at the version the
# installed Debian package BINARY was built from when the suites still have it (a point
# release replaces superseded versions), else the suites' newest, and prints its folder.
fetch() {
  local source=$1 binary=${2:-} wanted=$1 version
  if [[ -n $binary ]] && version=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null) \
    && [[ -n $version ]]; then
    if apt-cache "${apt_options[@]}" showsrc "$source" | grep -qx "Version: $version"; then
      wanted=$source=$version
    else
      log "$source $version (of the installed $binary) is no longer in the suites: the newest is used"
    fi
  fi
  mkdir -p "$work/src/$source"
  local tarball
  if ! (cd "$work/src/$source" && apt-get "${apt_options[@]}" source --download-only "$wanted" \
    >"$work/logs/fetch-$source.log" 2>&1); then
    # The security archive sometimes lacks a package's .dsc and Debian diff while it has the
    # upstream tarball, which is all the build needs.
    tarball=$(find "$work/src/$source" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -n 1)
    if [[ -z $tarball ]]; then
      log "apt-get source $wanted failed; its log:"
      cat "$work/logs/fetch-$source.log" >&2
      return 1
    fi
    log "$source: the suites have no .dsc for it, so its upstream tarball is built as it is"
    mkdir "$work/src/$source/tree"
    tar -xf "$tarball" -C "$work/src/$source/tree" --strip-components=1
    echo "$work/src/$source/tree"
    return 0
  fi
  # The .orig tarball is the upstream tree; the Debian patches are applied as the package does.
  (cd "$work/src/$source" && dpkg-source --no-check -x ./*.dsc tree >>"$work/logs/fetch-$source.log" 2>&1) || {
    log "unpacking $wanted failed; its log:"
    cat "$work/logs/fetch-$source.log" >&2
    return 1
  }
  echo "$work/src/$source/tree"
}

toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $stage)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# cmake_build NAME SOURCE_DIR [CMAKE_ARGS...]: configures, builds and installs into the prefix.
cmake_build() {
  local name=$1 dir=$2
  shift 2
  log "building $name"
  {
    cmake -S "$dir" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" \
      && cmake --build "$work/build-$name" -j "$jobs" \
      && cmake --install "$work/build-$name"
  } >"$work/logs/$name.log" 2>&1 || {
    log "$name failed; the end of its log:"
    tail -n 40 "$work/logs/$name.log" >&2
    return 1
  }
}

build_nghttp2_and_curl() {
  local dir
  dir=$(fetch nghttp2 libnghttp2-14)
  # mingw has both clock_gettime (winpthreads) and GetTickCount64; with both found, nghttp2's
  # time source calls a fallback it only defines without GetTickCount64, so the clock_gettime
  # check is answered no and GetTickCount64 is the one source.
  cmake_build nghttp2 "$dir" -DHAVE_CLOCK_GETTIME=OFF -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_EXAMPLES=OFF
  dir=$(fetch curl libcurl4-openssl-dev)
  # The CA options keep the build machine's bundle path out of a Schannel build, which uses
  # the Windows certificate store; the static libz.a is named, or CMake takes the DLL's.
  cmake_build curl "$dir" -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_WINDOWS_SSPI=ON -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$stage/include" \
    -DNGHTTP2_LIBRARY="$stage/lib/libnghttp2.a" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF
}

build_openssl() {
  local dir
  dir=$(fetch openssl libssl-dev)
  log "building openssl (libcrypto)"
  {
    cd "$dir" \
      && ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests no-module \
        no-legacy no-engine no-dso --prefix="$stage" --libdir=lib \
      && make -j "$jobs" build_generated \
      && make -j "$jobs" libcrypto.a \
      && cp libcrypto.a "$stage/lib/" \
      && mkdir -p "$stage/include/openssl" \
      && cp include/openssl/*.h "$stage/include/openssl/"
  } >"$work/logs/openssl.log" 2>&1 || {
    log "openssl failed; the end of its log:"
    tail -n 40 "$work/logs/openssl.log" >&2
    return 1
  }
}

build_rest() {
  local dir
  dir=$(fetch libzip libzip-dev)
  cmake_build libzip "$dir" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a
  # A static libzip's header declares its functions imported from a DLL unless told.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DZIP_STATIC/' "$stage/lib/pkgconfig/libzip.pc"

  dir=$(fetch fmtlib libfmt-dev)
  cmake_build fmt "$dir" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON

  dir=$(fetch googletest libgtest-dev)
  cmake_build googletest "$dir" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

  dir=$(fetch nlohmann-json3 nlohmann-json3-dev)
  cmake_build nlohmann-json "$dir" -DJSON_BuildTests=OFF -DJSON_Install=ON

  dir=$(fetch libdeflate libdeflate-dev)
  log "building libdeflate"
  # Its Makefile names the Windows static library libdeflatestatic.lib and needs AR given.
  (cd "$dir" && make -j "$jobs" CC="$cc" AR="$host-ar" libdeflatestatic.lib \
    >"$work/logs/libdeflate.log" 2>&1) || {
    tail -n 40 "$work/logs/libdeflate.log" >&2
    return 1
  }
  cp "$dir/libdeflatestatic.lib" "$stage/lib/libdeflate.a"
  cp "$dir/libdeflate.h" "$stage/include/"
  local version
  version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\([^"]*\)".*/\1/p' "$dir/libdeflate.h")
  cat >"$stage/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$stage
Name: libdeflate
Description: DEFLATE, zlib and gzip compression and decompression
Version: $version
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -ldeflate
EOF

  dir=$(fetch xxhash libxxhash-dev)
  log "building xxhash"
  (cd "$dir" && "$cc" -O2 -c xxhash.c -o xxhash.o && "$host-ar" rcs "$stage/lib/libxxhash.a" xxhash.o) \
    >"$work/logs/xxhash.log" 2>&1 || {
    cat "$work/logs/xxhash.log" >&2
    return 1
  }
  cp "$dir/xxhash.h" "$dir/xxh3.h" "$stage/include/"
  version=$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Version | sed 's/-[^-]*$//')
  cat >"$stage/lib/pkgconfig/libxxhash.pc" <<EOF
prefix=$stage
Name: libxxhash
Description: extremely fast hash algorithm
Version: $version
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lxxhash
EOF

  dir=$(fetch cpp-httplib libcpp-httplib-dev)
  cp "$dir/httplib.h" "$stage/include/"
  version=$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Version | sed 's/+.*$//; s/-[^-]*$//')
  cat >"$stage/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$stage
Name: cpp-httplib
Description: a C++ header-only HTTP/HTTPS server and client library
Version: $version
Cflags: -I\${prefix}/include
Libs: -lws2_32
EOF
}

# curl's configuration is most of the time and runs one check at a time: the other libraries
# build beside it.
# Each group runs in a subshell of its own, where a failed step stops the group.
pids=()
for group in build_nghttp2_and_curl build_openssl build_rest; do
  "$group" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
if ((status != 0)); then
  log "failed; the logs are in $work/logs"
  exit 1
fi

# Every library must read back whole: a cache with a damaged one fails every link after it.
for lib in "$stage"/lib/*.a; do
  if ! "$host-ar" t "$lib" >/dev/null; then
    log "$lib is not a readable archive"
    exit 1
  fi
done

mv "$stage" "$prefix"
# The installed pkg-config and CMake files name the scratch folder: point them at the prefix.
# Text files only (-I): a library that holds the name too would be cut apart by the edit.
grep -rlIF "$stage" "$prefix/lib" | while read -r file; do
  sed -i "s|$stage|$prefix|g" "$file"
done
mkdir -p "$prefix/logs"
cp "$work/logs"/*.log "$prefix/logs/"
rm -rf "$work"
touch "$prefix/.complete"
log "built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
