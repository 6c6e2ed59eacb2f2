#!/usr/bin/env bash
# End-to-end session over loopback UDP: the reference server plays its
# scripted session (--demo) against the reference host running the built
# client in a fresh game directory, and both programs' output is checked.
#
#   session.sh --server PROGRAM --host PROGRAM --lib LIBRARY [--emulator RUNNER] [--show]
#
# With --show both programs' output is printed after the checks.
# With --emulator (wine for the Windows build) both programs run under it.
# Everything is bounded in time; the programs started here are stopped on
# the way out.
set -uo pipefail

server="" host="" lib="" emulator="" show=0
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    --show) show=1; shift ;;
    *) echo "session.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$server" ] || [ -z "$host" ] || [ -z "$lib" ]; then
  echo "usage: session.sh --server PROGRAM --host PROGRAM --lib LIBRARY [--emulator RUNNER]" >&2
  exit 2
fi

# The host runs in the game directory: make every path absolute.
absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")"); }
server=$(absolute "$server") host=$(absolute "$host") lib=$(absolute "$lib")

limit=90          # seconds either program may run at most
demo_timeout=20   # seconds the server gives each stage of its session
runner=()
if [ -n "$emulator" ]; then
  runner=("$emulator")
  export WINEDEBUG=-all
  # A first start of the emulator may set up its prefix; the server's
  # session clock starts only once the host has connected.
  limit=150
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-e2e.XXXXXX") || exit 1
server_pid="" host_pid=""
cleanup() {
  exec 3>&-
  for pid in $host_pid $server_pid; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A host that has gone must not take this script with it on a write.
trap '' PIPE

# Paths as the programs see them.
native_path() {
  if [ -n "$emulator" ] && command -v winepath >/dev/null 2>&1; then
    winepath -w "$1" 2>/dev/null || printf '%s\n' "$1"
  else
    printf '%s\n' "$1"
  fi
}

fail() {
  echo "e2e: FAILED: $*"
  echo "---- server output"
  cat "$work/server.log" 2>/dev/null
  echo "---- host output"
  cat "$work/host.log" 2>/dev/null
  exit 1
}

expect_line() {  # file, fixed text
  grep -qF -- "$2" "$1" || fail "missing in $(basename "$1"): $2"
}

# A fresh game directory; the host leaves client_dir empty, so the client
# reads its switch table from the current directory.
game="$work/game"
mkdir -p "$game"
printf 'cl_quorvane 1\r\n' >"$game/qvclgame.cfg"

# The server picks a free loopback port and names it.
timeout "$limit" ${runner[@]+"${runner[@]}"} "$server" --demo --port 0 --timeout "$demo_timeout" \
  </dev/null >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 600); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || fail "the server did not start listening"

# The host reads its console lines from a pipe that stays open until the
# session is over, so it does not stop at the end of its input.
mkfifo "$work/host.in"
(
  cd "$game" || exit 1
  exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$host" --lib "$(native_path "$lib")" \
    --home "$(native_path "$game")" --server "127.0.0.1:$port"
) <"$work/host.in" >"$work/host.log" 2>&1 &
host_pid=$!
exec 3>"$work/host.in"
# A registered name, so that the server's name request has something to list.
printf 'qv_RegNameFull Tester secret\n' >&3

# The server ends the session; a host that stops before it ends the wait.
while kill -0 "$server_pid" 2>/dev/null && kill -0 "$host_pid" 2>/dev/null; do
  sleep 0.1
done
if ! kill -0 "$server_pid" 2>/dev/null; then
  wait "$server_pid"
  server_status=$?
  server_pid=""
  exec 3>&-  # the end of its input stops a host that missed the goodbye
  wait "$host_pid"
  host_status=$?
  host_pid=""
else
  wait "$host_pid"
  host_status=$?
  host_pid=""
  fail "the host stopped (status $host_status) before the session ended"
fi
exec 3>&-

[ "$server_status" -eq 0 ] || fail "the server exited with $server_status"
[ "$host_status" -eq 0 ] || fail "the host exited with $host_status"

expect_line "$work/server.log" "demo passed:"
expect_line "$work/server.log" "recv P: announcement: token"
expect_line "$work/server.log" "recv E: acknowledgement of the control message"
expect_line "$work/server.log" "recv E: key binding listing:"
expect_line "$work/server.log" "recv E: search cvar listing:"
expect_line "$work/server.log" "challenges BL and BO right"
expect_line "$work/server.log" "recv E: file answer: gamedata0.pak checksum 9c1d4e7a size 2451968"
expect_line "$work/server.log" "recv E: registered names: 1:"
expect_line "$work/server.log" "name \"Tester\" digest"
expect_line "$work/host.log" "qvhost-ref: connected to 127.0.0.1:$port"
expect_line "$work/host.log" "Hello from the Quorvane reference server"
expect_line "$work/host.log" "qvhost-ref: the server closed the connection"

if [ "$show" -eq 1 ]; then
  echo "---- reference server"
  tr -d '\r' <"$work/server.log"
  echo "---- reference host"
  tr -d '\r' <"$work/host.log"
  echo "----"
fi
echo "e2e: passed: $(grep -F 'demo passed:' "$work/server.log" | tr -d '\r')"
exit 0
