#!/usr/bin/env bash
# Shows that check_archive.sh finds the faults it is there for: each case
# repacks the release archive with one fault and expects the check to fail
# with its line.
#
#   faults.sh --archive FILE <the other options of check_archive.sh>
set -uo pipefail
here=$(dirname "$0")
args=("$@")
archive=""
for ((i = 0; i < ${#args[@]}; ++i)); do
  [ "${args[i]}" = --archive ] && archive=${args[i + 1]}
done
case "$archive" in
  *.tar.gz) ;;
  *) echo "faults.sh: --archive must name the Linux .tar.gz" >&2; exit 2 ;;
esac
name=$(basename "$archive" .tar.gz)

# Each case: a function run in the unpacked tree, and the line the check
# must print.  resum rewrites the manifest over the changed tree, so that a
# case checks what lies behind the manifest.
resum() { find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS; }
library_changed() { printf 'X' | dd of=lib/libqvcl.so bs=1 seek=4096 conv=notrunc status=none; }
line_of_another_build() { sed -i 's/^\(<p> F C W [0-9]* \)[0-9A-F]*/\11/' module-database-line.txt && resum; }
file_outside_manifest() { echo extra >docs/extra.md; }
debug_file_of_another_build() { printf 'X' >>lib/libqvcl.so.debug && resum; }
sample_not_the_guides() { echo '/* changed */' >>sample/minimal_host/minimal_host.c && resum; }
library_with_debug_information() { cp lib/libqvcl.so.debug lib/libqvcl.so && resum; }
cases=(
  "library_changed|SHA256SUMS does not verify"
  "line_of_another_build|the shipped line does not verify"
  "file_outside_manifest|SHA256SUMS lists other files"
  "debug_file_of_another_build|the debug link does not lead to"
  "library_with_debug_information|debug information left in the library"
  "sample_not_the_guides|is not the guide's minimal host"
)
status=0
for entry in "${cases[@]}"; do
  IFS='|' read -r label expected <<<"$entry"
  work=$(mktemp -d)
  tar -C "$work" -xzf "$archive" && (cd "$work/$name" && "$label") &&
    tar -C "$work" -czf "$work/$name.tar.gz" "$name" || { echo "faults.sh: cannot prepare \"$label\"" >&2; exit 1; }
  rewritten=("${args[@]}")
  for ((i = 0; i < ${#rewritten[@]}; ++i)); do
    [ "${rewritten[i]}" = --archive ] && rewritten[i + 1]="$work/$name.tar.gz"
  done
  output=$(bash "$here/check_archive.sh" "${rewritten[@]}" 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ] && grep -qF "FAIL: " <<<"$output" && grep -qF "$expected" <<<"$output"; then
    echo "$label: found (\"$expected\")"
  else
    echo "$label: NOT found (exit $rc, expected a line with \"$expected\"):" >&2
    echo "$output" >&2
    status=1
  fi
  rm -rf "$work" "$(sed -n 's/.*kept in //p' <<<"$output")"
done
exit $status
