#!/usr/bin/env bash
# Makes the release archives a studio adopts, one per target:
#   quorvane-client-<version>-linux-i386.tar.gz
#   quorvane-client-<version>-windows-x86.zip
# each holding the headers, the stripped release library and its debug
# information, the CMake package config and the pkg-config file, the guide's
# minimal host as a sample, the guides, the module-database line of the
# library (signed as qvpack signs it) and SHA256SUMS over every other file.
#
#   scripts/package.sh [--out DIR] [--build-root DIR] [--target linux|windows]...
#                      [--key KEYFILE]
#
# The libraries come from the release presets (linux-release,
# windows-release), built in DIR/<preset> (default: build/<preset>, the
# presets' own trees).  The line is signed with KEYFILE, by default
# $QV_RELEASE_KEY_FILE or else the reference release key; a build whose
# client trusts no release key (QV_RELEASE_PUBLIC_KEYS empty) gets an
# unsigned line.  Either way the line is checked against the library with
# the client's own keys before it is shipped.  A deployment with a key of its
# own configures the trees first (cmake --preset linux-release -B DIR/linux-release
# -DQV_RELEASE_PUBLIC_KEYS=HEX, the same for windows-release), then packs with
# --build-root DIR --key KEYFILE.
#
# The archives are reproducible: the same commit packed again, in any
# directory, gives the same bytes.  Entries are sorted, owned by 0, with
# modes normalised and every time stamp SOURCE_DATE_EPOCH (by default the
# commit's time); gzip stores no name or time.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

out="$source_dir/build/packages"
build_root=""
targets=()
key="${QV_RELEASE_KEY_FILE:-$source_dir/tools/qvpack/fixtures/reference-release.key}"
usage() {  # [exit status]: 0 prints to standard output
  local text="usage: scripts/package.sh [--out DIR] [--build-root DIR] [--target linux|windows]... [--key KEYFILE]"
  if [ "${1:-2}" -eq 0 ]; then echo "$text"; else echo "$text" >&2; fi
  exit "${1:-2}"
}
while [ $# -gt 0 ]; do
  case "$1" in
    --out|--build-root|--target|--key) [ $# -ge 2 ] || usage ;;
  esac
  case "$1" in
    --out) out=$2; shift 2 ;;
    --build-root) build_root=$2; shift 2 ;;
    --target)
      case "$2" in linux|windows) targets+=("$2") ;; *) echo "package.sh: no target $2" >&2; usage ;; esac
      shift 2 ;;
    --key) key=$2; shift 2 ;;
    --help|-h) usage 0 ;;
    *) echo "package.sh: unknown option $1" >&2; usage ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(linux windows)

absolute() { mkdir -p "$1" && (cd "$1" && pwd); }
out=$(absolute "$out")
[ -z "$build_root" ] || build_root=$(absolute "$build_root")

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) ||
    { echo "package.sh: not a git checkout: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
case "$SOURCE_DATE_EPOCH" in
  ''|*[!0-9]*) echo "package.sh: SOURCE_DATE_EPOCH must be a number of seconds" >&2; exit 1 ;;
esac
export SOURCE_DATE_EPOCH
# zip stores local time; tar and touch see the same time under UTC.
export TZ=UTC LC_ALL=C
umask 022

tree_of() { if [ -n "$build_root" ]; then echo "$build_root/$1-release"; else echo "$source_dir/build/$1-release"; fi; }
jobs="${QV_JOBS:-$(nproc 2>/dev/null || echo 2)}"
build() {  # target, build targets...
  local target=$1 tree
  shift
  tree=$(tree_of "$target")
  echo "package.sh: building $target-release in $tree" >&2
  (cd "$source_dir" && cmake --preset "$target-release" -B "$tree" >"$tree.configure.log" 2>&1) ||
    { cat "$tree.configure.log" >&2; exit 1; }
  cmake --build "$tree" -j "$jobs" --target "$@" >"$tree.build.log" 2>&1 || { tail -n 40 "$tree.build.log" >&2; exit 1; }
}
cache_value() {  # tree, name
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# qvpack of the Linux release build makes the lines of both libraries.
build linux qvcl qvpack
qvpack="$(tree_of linux)/bin/qvpack"
for target in "${targets[@]}"; do
  [ "$target" = linux ] || build "$target" qvcl
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

for target in "${targets[@]}"; do
  tree=$(tree_of "$target")
  cmake --install "$tree" --prefix "$stage/root" >"$stage/install.log" || { cat "$stage/install.log" >&2; exit 1; }
  pc="$stage/root/lib/pkgconfig/quorvane-client.pc"
  version=$(sed -n 's/^Version: //p' "$pc")
  client_version=$(sed -n 's/^client_version=//p' "$pc")
  case "$target" in
    linux) name="quorvane-client-$version-linux-i386" archive="$name.tar.gz" library="$stage/root/lib/libqvcl.so" ;;
    windows) name="quorvane-client-$version-windows-x86" archive="$name.zip" library="$stage/root/bin/qvcl.dll" ;;
  esac
  [ -f "$library" ] || { echo "package.sh: the install holds no $library" >&2; exit 1; }

  # The module-database line of the library: a deployment's master lists it
  # so that clients may install this release.  The client looks its own
  # kind up in the W list on both systems.
  signing=()
  if [ -n "$(cache_value "$tree" QV_RELEASE_PUBLIC_KEYS)" ]; then
    [ -r "$key" ] || { echo "package.sh: cannot read the release key $key" >&2; exit 1; }
    signing=(--key "$key")
    [ "$(cd "$(dirname "$key")" && pwd)/$(basename "$key")" != "$source_dir/tools/qvpack/fixtures/reference-release.key" ] ||
      echo "package.sh: the line is signed with the reference release key; a deployment of its own gives --key" >&2
  fi
  line=$("$qvpack" pack --kind C --platform W --version "$client_version" ${signing[@]+"${signing[@]}"} \
    "$library" "$stage/check.pkg") || { echo "package.sh: qvpack could not pack $library" >&2; exit 1; }
  "$qvpack" verify "$stage/check.pkg" "$line" >/dev/null ||
    { echo "package.sh: the line does not verify with the keys the client trusts (another --key?)" >&2; exit 1; }
  rm -f "$stage/check.pkg"
  printf '%s\r\n' "$line" >"$stage/root/module-database-line.txt"

  # The manifest: every file but itself, by name.
  (cd "$stage/root" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort | xargs -d '\n' sha256sum >SHA256SUMS)

  rm -rf "${stage:?}/$name"
  mv "$stage/root" "$stage/$name"
  chmod -R u+rw,go-w,go+rX "$stage/$name"
  find "$stage/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$out/$archive"
  case "$archive" in
    *.tar.gz)
      tar -C "$stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
        -cf - "$name" | gzip -9 -n >"$out/$archive" ;;
    *.zip)
      # -X: no owner or extra time fields; -D: no directory entries.
      (cd "$stage" && find "$name" -type f | sort | zip -X -D -9 -q "$out/$archive" -@) ;;
  esac
  rm -rf "${stage:?}/$name"
  echo "$out/$archive $(stat -c %s "$out/$archive") bytes"
done
