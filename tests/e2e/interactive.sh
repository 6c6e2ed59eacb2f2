#!/usr/bin/env bash
# The reference host fed commands on standard input: every command piped in
# before "/quit" or the end of input is worked through by the client before
# the host leaves, even with no frames granted after it.
#
#   interactive.sh --host PROGRAM --lib LIBRARY [--emulator RUNNER]
set -uo pipefail

host="" lib="" emulator=""
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    *) echo "interactive.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$host" ] && [ -n "$lib" ] || { echo "usage: interactive.sh --host PROGRAM --lib LIBRARY" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qvinteractive.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# case NAME INPUT: runs the host in a fresh game directory on INPUT and
# checks that both commands answered, in order, and nothing else leaked.
case_run() {
  local name=$1 input=$2 game="$work/$1"
  mkdir -p "$game"
  printf 'cl_quorvane 1\r\n' >"$game/qvclgame.cfg"
  local out
  out=$(cd "$game" && printf '%b' "$input" |
        timeout 60 ${emulator:+"$emulator"} "$host" --lib "$lib" --home "$game" --frames-after-eof 0 2>&1 | tr -d '\r')
  local ver regs
  ver=$(grep -n 'Quorvane Client (v' <<<"$out" | sed -n 2p | cut -d: -f1)  # the first is start-up's
  regs=$(grep -n 'End of Registered Name List (0 Records)' <<<"$out" | head -n 1 | cut -d: -f1)
  if [ -z "$ver" ] || [ -z "$regs" ] || [ "$ver" -ge "$regs" ]; then
    echo "FAIL $name: the piped commands were not both answered in order"; status=1
  elif grep -q 'qvhost_end_of_input' <<<"$out"; then
    echo "FAIL $name: the host's own end-of-input command reached the console"; status=1
  elif ! grep -q '^qvhost-ref: done' <<<"$out"; then
    echo "FAIL $name: the host did not finish"; status=1
  else
    echo "ok   $name"
  fi
  [ "$status" -eq 0 ] || printf '%s\n' "$out"
}

case_run quit 'qv_Ver\nqv_RegNameList\n/quit\nqv_Ver\n'
case_run end-of-input 'qv_Ver\nqv_RegNameList\n'
exit $status
