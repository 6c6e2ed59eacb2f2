#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is
# missing, and builds libsodium for the Windows target from Debian's own
# source package of it (mingw-w64, static, into a fixed prefix that the
# windows preset looks in).  Safe to run again: it does nothing when
# everything is there.  Runs as root, or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib binutils
  zlib1g-dev:i386 libpng-dev:i386 libsodium-dev:i386
  dpkg-dev make autoconf automake libtool
  mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev
  googletest libbenchmark-dev:i386
  libx11-dev:i386 libxext-dev:i386
  wine wine32:i386
  xvfb
  nginx-light
  clang libclang-rt-14-dev llvm
  zip unzip pkgconf
)

# The static libsodium of the windows preset (CMake's QV_MINGW_SODIUM_PREFIX
# names the same place).
sodium_prefix=/opt/quorvane/libsodium-i686-w64-mingw32

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
fi

# libsodium for mingw-w64: Debian ships none, so it is built from the
# source package of the libsodium-dev installed above (the same upstream
# version on both targets).  The stamp holds that version; a prefix without
# it, or with another, is built again.
sodium_version=$(dpkg-query -W -f='${source:Version}' libsodium-dev:i386)
if [ "$(cat "$sodium_prefix/.debian-version" 2>/dev/null)" != "$sodium_version" ] ||
   [ ! -f "$sodium_prefix/lib/libsodium.a" ] || [ ! -f "$sodium_prefix/include/sodium.h" ]; then
  # The package manager fetches sources only from deb-src entries: add them
  # to Debian's own entries when they are not there yet.
  if ! apt-get source --print-uris libsodium >/dev/null 2>&1; then
    for f in /etc/apt/sources.list.d/debian.sources; do
      [ -f "$f" ] || continue
      if grep -q '^Types: deb$' "$f"; then
        "${sudo[@]}" sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
      fi
    done
    if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list &&
       ! grep -q '^deb-src ' /etc/apt/sources.list; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | "${sudo[@]}" tee -a /etc/apt/sources.list >/dev/null
    fi
    "${sudo[@]}" apt-get update -q
  fi
  build=$(mktemp -d "${TMPDIR:-/tmp}/qv-sodium.XXXXXX")
  trap 'rm -rf "$build"' EXIT
  echo "setup: building libsodium $sodium_version for i686-w64-mingw32 into $sodium_prefix"
  (
    cd "$build"
    # Downloaded and unpacked with Debian's patches applied.
    apt-get source -q "libsodium=$sodium_version" >/dev/null
    cd libsodium-*/
    # The source package carries no generated configure script; Debian's
    # own build makes it with autoreconf too.
    autoreconf -fi >/dev/null 2>&1
    ./configure -q --host=i686-w64-mingw32 --enable-minimal --disable-shared --enable-static \
      --prefix="$sodium_prefix" CC=i686-w64-mingw32-gcc-posix >/dev/null
    make -s -j4 >make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
    "${sudo[@]}" make -s install >>make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
  )
  echo "$sodium_version" | "${sudo[@]}" tee "$sodium_prefix/.debian-version" >/dev/null
  echo "setup: libsodium for mingw-w64 is in $sodium_prefix"
fi
