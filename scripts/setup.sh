#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is
# missing.  Safe to run again: it does nothing when everything is there.
# Runs as root, or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib binutils
  zlib1g-dev:i386 libpng-dev:i386
  mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev
  googletest libbenchmark-dev:i386
  libx11-dev:i386 libxext-dev:i386
  wine wine32:i386
  xvfb
  nginx-light
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
