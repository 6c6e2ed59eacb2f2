#!/usr/bin/env bash
# Builds the release libraries twice, from two copies of this source tree in
# different directories, and compares them byte for byte: anyone can rebuild
# a shipped qvcl.dll or libqvcl.so and check that it is the one signed.  Then
# makes the release archives of those presets in each copy
# (scripts/package.sh) and compares them too.
#   scripts/reproduce.sh [--keep] [PRESET...]     (default: linux-release windows-release)
# The copies hold the tree as it is (tracked files and new ones not ignored),
# so uncommitted changes are part of the check.  SOURCE_DATE_EPOCH is the
# last commit's time unless the environment gives one.  QV_JOBS sets the
# build's parallelism (default: every core).  Exits 1 when a file differs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
keep=0
presets=()
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "reproduce: unknown option $arg" >&2; exit 2 ;;
    *) presets+=("$arg") ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(linux-release windows-release)
jobs=${QV_JOBS:-$(nproc)}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-reproduce.XXXXXX")
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$work"' EXIT
fi
# Two trees whose paths differ in length and depth, so a path left in a
# binary shows as a difference.
trees=("$work/a/quorvane" "$work/second/copy/of/the/client")

copy_tree() {
  mkdir -p "$1"
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z -co --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar --null -T - -cf -) | tar -C "$1" -xf -
  else
    tar -C "$root" --exclude=./build -cf - . | tar -C "$1" -xf -
  fi
}

# The files each preset's build must give the same: the library and its
# debug file.
library_of() {
  case "$1" in
    windows*) echo qvcl.dll ;;
    *) echo libqvcl.so ;;
  esac
}

for tree in "${trees[@]}"; do
  copy_tree "$tree"
done

status=0
for preset in "${presets[@]}"; do
  lib=$(library_of "$preset")
  for tree in "${trees[@]}"; do
    log="$work/$(basename "$tree")-$preset.log"
    echo "reproduce: building $preset in $tree"
    if ! (cd "$tree" && cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" --target qvcl) >"$log" 2>&1; then
      tail -n 30 "$log" >&2
      echo "reproduce: the build of $preset in $tree failed (log: $log)" >&2
      keep=1; trap - EXIT
      exit 1
    fi
  done
  for file in "$lib" "$lib.debug"; do
    first="${trees[0]}/build/$preset/bin/$file"
    second="${trees[1]}/build/$preset/bin/$file"
    if cmp -s "$first" "$second"; then
      echo "reproduce: $preset $file identical ($(stat -c %s "$first") bytes, sha256 $(sha256sum "$first" | cut -d' ' -f1))"
    else
      echo "reproduce: $preset $file DIFFERS: $first $second" >&2
      status=1
    fi
  done
done

# The release archives (scripts/package.sh), made in each copy from its own
# release trees, must be the same bytes too.
targets=()
for preset in "${presets[@]}"; do
  case "$preset" in
    linux-release) targets+=(--target linux) ;;
    windows-release) targets+=(--target windows) ;;
  esac
done
if [ ${#targets[@]} -gt 0 ]; then
  for tree in "${trees[@]}"; do
    log="$work/$(basename "$tree")-package.log"
    echo "reproduce: packing in $tree"
    if ! (cd "$tree" && QV_JOBS=$jobs bash scripts/package.sh "${targets[@]}" --out "$tree/build/packages") >"$log" 2>&1; then
      tail -n 30 "$log" >&2
      echo "reproduce: package.sh in $tree failed (log: $log)" >&2
      keep=1; trap - EXIT
      exit 1
    fi
  done
  for first in "${trees[0]}"/build/packages/*; do
    second="${trees[1]}/build/packages/$(basename "$first")"
    if cmp -s "$first" "$second"; then
      echo "reproduce: $(basename "$first") identical ($(stat -c %s "$first") bytes, sha256 $(sha256sum "$first" | cut -d' ' -f1))"
    else
      echo "reproduce: $(basename "$first") DIFFERS: $first $second" >&2
      status=1
    fi
  done
fi

if [ "$status" -ne 0 ] || [ "$keep" -ne 0 ]; then
  trap - EXIT
  echo "reproduce: the build trees are kept in $work"
fi
exit "$status"
