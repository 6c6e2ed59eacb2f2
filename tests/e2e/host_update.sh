#!/usr/bin/env bash
# The reference host takes a staged client library at its next start: with
# qvclnew.dll in the client directory (HOME/qv) it renames that file over
# the library it was told to load and runs it; without one it runs the
# library as it is.  The libraries are copies in a temporary directory.
#
#   host_update.sh --host PROGRAM --lib LIBRARY --next LIBRARY --version N --next-version N
#                  [--emulator RUNNER]
set -uo pipefail
. "$(dirname "$0")/common.sh"

host="" lib="" next="" version="" next_version="" emulator=""
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --next) next=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --next-version) next_version=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    *) echo "host_update.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$host" ] || [ -z "$lib" ] || [ -z "$next" ] || [ -z "$version" ] || [ -z "$next_version" ]; then
  echo "usage: host_update.sh --host PROGRAM --lib LIBRARY --next LIBRARY --version N --next-version N" >&2
  exit 2
fi

set_runner

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-host-update.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
game="$work/game"
mkdir -p "$game/qv" "$work/lib"
printf 'cl_quorvane 1\r\n' >"$game/qvclgame.cfg"
installed="$work/lib/$(basename "$lib")"
cp "$lib" "$installed"

fail() {
  echo "host-update: FAILED: $*"
  for f in "$work"/run*.log; do echo "---- $f"; tr -d '\r' <"$f"; done
  exit 1
}
shown() {  # version as the host prints it
  printf '%d.%03d' $(( $1 / 1000 )) $(( $1 % 1000 ))
}
run_host() {  # log
  (cd "$game" && exec timeout 120 ${runner[@]+"${runner[@]}"} "$host" --lib "$(native_path "$installed")" \
    --home "$(native_path "$game")" --frames-after-eof 5 </dev/null >"$1" 2>&1)
}

# Nothing staged: the library runs as it is.
run_host "$work/run1.log" || fail "the first start failed"
grep -qF "(client version $(shown "$version"))" "$work/run1.log" || fail "the first start did not run version $version"
grep -qF "staged client library" "$work/run1.log" && fail "the first start replaced a library"

# Staged: replaced, then loaded; the staged file is gone.
cp "$next" "$game/qv/qvclnew.dll"
run_host "$work/run2.log" || fail "the second start failed"
grep -qF "qvhost-ref: replaced " "$work/run2.log" || fail "the host did not say it replaced the library"
grep -qF "(client version $(shown "$next_version"))" "$work/run2.log" || fail "the second start did not run version $next_version"
[ -e "$game/qv/qvclnew.dll" ] && fail "qvclnew.dll is still there"
cmp -s "$next" "$installed" || fail "the library file is not the staged one"

# And it stays: the next start runs the new library without replacing.
run_host "$work/run3.log" || fail "the third start failed"
grep -qF "(client version $(shown "$next_version"))" "$work/run3.log" || fail "the third start did not run version $next_version"
grep -qF "staged client library" "$work/run3.log" && fail "the third start replaced a library"

echo "host-update: passed: version $(shown "$version") ran, the staged $(shown "$next_version") replaced it at the next start"
exit 0
