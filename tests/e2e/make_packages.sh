#!/usr/bin/env bash
# Makes the module packages of an update cycle with qvpack: the sample agent
# module as wa%06u.htm and the second client build as wc%06u.htm in DIR, the
# names the reference server sends them under, and DIR/lines.db with the
# module database's F line of each (CR LF), which a master must publish for
# the client to install them.  Then checks each package against its line.
#
#   make_packages.sh --qvpack PROGRAM --agent LIBRARY --agent-version N
#                    --next LIBRARY --next-version N --out DIR [--emulator RUNNER]
set -uo pipefail
. "$(dirname "$0")/common.sh"

qvpack="" agent="" agent_version="" next="" next_version="" out="" emulator="" key=""
while [ $# -gt 0 ]; do
  case "$1" in
    --qvpack) qvpack=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --agent-version) agent_version=$2; shift 2 ;;
    --next) next=$2; shift 2 ;;
    --next-version) next_version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    *) echo "make_packages.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$qvpack" ] || [ -z "$agent" ] || [ -z "$agent_version" ] || [ -z "$next" ] || [ -z "$next_version" ] ||
   [ -z "$out" ]; then
  echo "usage: make_packages.sh --qvpack PROGRAM --agent LIBRARY --agent-version N --next LIBRARY --next-version N --out DIR" >&2
  exit 2
fi
set_runner

mkdir -p "$out" || exit 1
: >"$out/lines.db"
signing=()
[ -n "$key" ] && signing=(--key "$(native_path "$key")")
pack() {  # kind version module package
  local line
  line=$(${runner[@]+"${runner[@]}"} "$qvpack" pack --kind "$1" --version "$2" ${signing[@]+"${signing[@]}"} "$(native_path "$3")" \
    "$(native_path "$out/$4")" | tr -d '\r') || { echo "make_packages.sh: qvpack could not pack $3" >&2; exit 1; }
  case "$line" in
    "<p> F $1 W $2 "*) ;;
    *) echo "make_packages.sh: qvpack printed \"$line\" for $3" >&2; exit 1 ;;
  esac
  ${runner[@]+"${runner[@]}"} "$qvpack" verify "$(native_path "$out/$4")" "$line" >/dev/null ||
    { echo "make_packages.sh: $4 does not verify against its line" >&2; exit 1; }
  printf '%s\r\n' "$line" >>"$out/lines.db"
  echo "$4: $line"
}
pack A "$agent_version" "$agent" "$(printf 'wa%06u.htm' "$agent_version")"
pack C "$next_version" "$next" "$(printf 'wc%06u.htm' "$next_version")"
exit 0
