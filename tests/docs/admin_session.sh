#!/usr/bin/env bash
# Plays the example session of the server admin guide against the reference
# server and the reference host with the built client, and checks that every
# line the guide shows is printed.
#
#   admin_session.sh --guide FILE --source DIR --server PROGRAM --host PROGRAM --lib LIBRARY
#                    [--emulator RUNNER]
#
# The session is the guide's first fenced block that begins with a line
# "$ ...qvserver-ref OPTIONS".  In it:
#   $ ...qvserver-ref OPTIONS   the server is started with OPTIONS (and a free port);
#                               files named in OPTIONS are taken from the source tree
#   > LINE                      LINE is typed at the server
#   player> LINE                LINE is typed at the reference host (the player)
#   qvserver-ref: TEXT          the server prints this line
#   any other line              the reference host prints this line
# "..." in a shown line stands for any text.  Every shown line must appear
# after the input line above it, before the next input line is typed;
# lines that the guide does not show may come in between.  The server's port
# is shown as 27961 whatever port the test uses.  After the session the
# server must exit 0, and every screenshot it names as saved must be in its
# directory and on the index page there.
set -uo pipefail
. "$(dirname "$0")/../e2e/common.sh"

guide="" source="" server="" host="" lib="" emulator=""
while [ $# -gt 0 ]; do
  case "$1" in
    --guide) guide=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    *) echo "admin_session.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$guide" ] || [ -z "$source" ] || [ -z "$server" ] || [ -z "$host" ] || [ -z "$lib" ]; then
  echo "usage: admin_session.sh --guide FILE --source DIR --server PROGRAM --host PROGRAM --lib LIBRARY" >&2
  exit 2
fi

step_limit=30   # seconds a shown line may take to appear
set_runner
if [ -n "$emulator" ]; then step_limit=90; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-admin.XXXXXX") || exit 1
server_pid="" host_pid=""
cleanup() {
  exec 3>&- 4>&-
  for pid in $host_pid $server_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap '' PIPE

fail() {
  echo "docs_server_admin: FAILED: $*"
  echo "---- server output"
  tr -d '\r' <"$work/server.log" 2>/dev/null
  echo "---- host output"
  tr -d '\r' <"$work/host.log" 2>/dev/null
  exit 1
}


# ---- the session out of the guide ----------------------------------------------

awk '
  /^```/ { if (inside) exit; inside = 1; first = 1; next }
  inside && first { first = 0; if ($0 !~ /^\$ .*qvserver-ref( |$)/) { inside = 0; next } }
  inside { print }
' "$guide" >"$work/session.txt"
[ -s "$work/session.txt" ] || fail "$guide has no block that begins with \$ ...qvserver-ref"

start_line=$(head -n 1 "$work/session.txt")
read -r -a options <<<"${start_line#*qvserver-ref}"
# Files the options name come from the source tree, at the same place.
for o in "${options[@]}"; do
  if [ -f "$source/$o" ]; then
    mkdir -p "$work/$(dirname "$o")" && cp "$source/$o" "$work/$o"
  fi
done

# ---- the programs ---------------------------------------------------------------

# The game directory as the guide makes it: the switch table and a copy of
# the library, which the host may replace with one the client staged.
mkdir -p "$work/game"
printf 'cl_quorvane 1\r\n' >"$work/game/qvclgame.cfg"
cp "$lib" "$work/game/" || fail "cannot copy $lib into the game directory"
game_lib="$work/game/$(basename "$lib")"
: >"$work/server.log"
: >"$work/host.log"
mkfifo "$work/server.in" "$work/host.in"

(
  cd "$work" || exit 1
  exec timeout 600 ${runner[@]+"${runner[@]}"} "$server" "${options[@]}" --port 0
) <"$work/server.in" >"$work/server.log" 2>&1 &
server_pid=$!
exec 3>"$work/server.in"

port=""
for _ in $(seq 1 $((step_limit * 10))); do
  port=$(tr -d '\r' <"$work/server.log" | sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || fail "the server did not start listening"

(
  cd "$work/game" || exit 1
  exec timeout 600 ${runner[@]+"${runner[@]}"} "$host" --lib "$(native_path "$game_lib")" \
    --home "$(native_path "$work/game")" --server "127.0.0.1:$port"
) <"$work/host.in" >"$work/host.log" 2>&1 &
host_pid=$!
exec 4>"$work/host.in"

# ---- matching -------------------------------------------------------------------

# A log as the guide shows it: no CR, the guide's port, and under the
# emulator '/' for the Windows path separator.
normalised() {
  local text
  text=$(tr -d '\r' <"$1" | sed "s/127\.0\.0\.1:$port\b/127.0.0.1:27961/g")
  [ -n "$emulator" ] && text=$(printf '%s\n' "$text" | tr '\\' '/')
  printf '%s\n' "$text"
}

# Whether a line after line number $2 of log $1 matches the shown line $3.
shown_in() {
  normalised "$1" | awk -v from="$2" -v pattern="$3" '
    function matches(line, pat,    n, parts, i, pos, at, tail) {
      n = split(pat, parts, /\.\.\./)
      if (n == 1) return line == pat
      if (substr(line, 1, length(parts[1])) != parts[1]) return 0
      pos = length(parts[1]) + 1
      for (i = 2; i < n; i++) {
        at = index(substr(line, pos), parts[i])
        if (!at) return 0
        pos += at - 1 + length(parts[i])
      }
      tail = parts[n]
      if (tail == "") return 1
      return length(line) - length(tail) + 1 >= pos && substr(line, length(line) - length(tail) + 1) == tail
    }
    NR > from && matches($0, pattern) { found = 1; exit }
    END { exit found ? 0 : 1 }'
}

lines_of() { normalised "$1" | wc -l; }

server_mark=0 host_mark=0
pending=()   # shown lines since the last input
after="the start"

wait_for_pending() {
  local shown log mark deadline
  for shown in "${pending[@]+"${pending[@]}"}"; do
    if [[ "$shown" == qvserver-ref:* ]]; then log="$work/server.log" mark=$server_mark
    else log="$work/host.log" mark=$host_mark; fi
    deadline=$((SECONDS + step_limit))
    until shown_in "$log" "$mark" "$shown"; do
      [ "$SECONDS" -lt "$deadline" ] || fail "after $after the guide shows a line that did not come: $shown"
      sleep 0.1
    done
  done
  pending=()
}

checked=0 typed=0
while IFS= read -r line; do
  case "$line" in
    '$ '*) continue ;;
    '> '* | 'player> '*)
      wait_for_pending
      server_mark=$(lines_of "$work/server.log")
      host_mark=$(lines_of "$work/host.log")
      if [[ "$line" == '> '* ]]; then
        printf '%s\n' "${line#> }" >&3
      else
        printf '%s\n' "${line#player> }" >&4
      fi
      after="\"$line\""
      typed=$((typed + 1))
      ;;
    '') ;;
    *) pending+=("$line"); checked=$((checked + 1)) ;;
  esac
done <"$work/session.txt"
wait_for_pending

# ---- the end of the session and the gallery -------------------------------------

exec 3>&-  # a server that missed its quit ends with its input
deadline=$((SECONDS + step_limit))
while kill -0 "$server_pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the server did not stop at the end of the session"
  sleep 0.1
done
wait "$server_pid"
status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "the server exited with $status"

saved=$(normalised "$work/server.log" | sed -n 's/^qvserver-ref: screenshot saved to \(.*\) (request .*/\1/p')
for path in $saved; do
  file=${path##*/}
  [ -f "$work/$path" ] || fail "the server names $path as saved, but it is not there"
  grep -qF "<a href=\"$file\">" "$work/$(dirname "$path")/index.html" 2>/dev/null ||
    fail "$file is not on the index page $(dirname "$path")/index.html"
done

echo "docs_server_admin: passed: $typed input lines, $checked shown lines, $(printf '%s\n' $saved | grep -c .) screenshot(s) in the gallery"
exit 0
