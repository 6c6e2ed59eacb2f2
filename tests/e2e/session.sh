#!/usr/bin/env bash
# End-to-end session over loopback UDP: the reference server plays its
# scripted session (--demo) against the reference host running the built
# client in a fresh game directory, and both programs' output is checked.
#
#   session.sh --server PROGRAM --host PROGRAM --lib LIBRARY [--emulator RUNNER] [--show]
#              [--screenshot | --no-screenshot] [--checker PROGRAM] [--shots DIR]
#
# With --screenshot the session runs on an X display of its own (Xvfb, with
# DISPLAY set for both programs and stopped afterwards): the host shows its
# window, the server's session ends with a screenshot of it, and the checker
# (qvshotcheck, by default next to the host) compares the saved picture with
# the host's scene.  Without either option this happens when Xvfb and the
# checker are there.  The server saves into --shots DIR; without it the
# files go with the rest of the session's files, or, with --show, into a
# directory that is kept and named at the end.
# With --show both programs' output is printed as it comes, each line
# after a tag naming the program.
# With --emulator (wine for the Windows build) both programs run under it.
# Everything is bounded in time; the programs started here are stopped on
# the way out.
set -uo pipefail
. "$(dirname "$0")/common.sh"

server="" host="" lib="" emulator="" show=0 shot=auto checker="" shots=""
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    --show) show=1; shift ;;
    --screenshot) shot=1; shift ;;
    --no-screenshot) shot=0; shift ;;
    --checker) checker=$2; shift 2 ;;
    --shots) shots=$2; shift 2 ;;
    *) echo "session.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$server" ] || [ -z "$host" ] || [ -z "$lib" ]; then
  echo "usage: session.sh --server PROGRAM --host PROGRAM --lib LIBRARY [--emulator RUNNER]" >&2
  exit 2
fi

# The host runs in the game directory: make every path absolute.
server=$(absolute "$server") host=$(absolute "$host") lib=$(absolute "$lib")
# The cvar rules of the scripted session: the host's sample r_gamma breaks one.
rules=$(absolute "$(dirname "$0")/../../tools/refserver/demo_rules.txt")
# The screenshot step needs Xvfb and the checker.
if [ -z "$checker" ]; then
  for c in "$(dirname "$host")/qvshotcheck" "$(dirname "$host")/qvshotcheck.exe"; do
    [ -f "$c" ] && checker=$c
  done
fi
[ -n "$checker" ] && checker=$(absolute "$checker")
if [ "$shot" = auto ]; then
  shot=0
  command -v Xvfb >/dev/null 2>&1 && [ -n "$checker" ] && shot=1
fi

limit=90          # seconds either program may run at most
demo_timeout=20   # seconds the server gives each stage of its session
set_runner
if [ -n "$emulator" ]; then
  # A first start of the emulator may set up its prefix; the server's
  # session clock starts only once the host has connected.
  limit=150
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-e2e.XXXXXX") || exit 1
server_pid="" host_pid="" xvfb_pid=""
cleanup() {
  exec 3>&-
  stop_following
  for pid in $host_pid $server_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
  [ -n "$shots" ] && rmdir "$shots" 2>/dev/null  # a kept directory only when something is in it
}
trap cleanup EXIT
# A host that has gone must not take this script with it on a write.
trap '' PIPE


fail() {
  echo "e2e: FAILED: $*"
  if [ "$show" -eq 0 ]; then  # otherwise shown already
    echo "---- server output"
    cat "$work/server.log" 2>/dev/null
    echo "---- host output"
    cat "$work/host.log" 2>/dev/null
  fi
  exit 1
}

expect_line() {  # file, fixed text
  grep -qF -- "$2" "$1" || fail "missing in $(basename "$1"): $2"
}

if [ "$show" -eq 1 ]; then
  follow_log "$work/server.log" server
  follow_log "$work/host.log" host
fi

# A fresh game directory; the host leaves client_dir empty, so the client
# reads its switch table from the current directory.
game="$work/game"
mkdir -p "$game"
printf 'cl_quorvane 1\r\n' >"$game/qvclgame.cfg"

# The screenshot step: a display of its own, the host's window on it, the
# server's request at the end of its session.
server_shot=() host_shot=()
if [ "$shot" -eq 1 ]; then
  command -v Xvfb >/dev/null 2>&1 || fail "--screenshot needs Xvfb (Debian package xvfb)"
  [ -n "$checker" ] || fail "--screenshot needs the checker (qvshotcheck)"
  if [ -z "$shots" ]; then
    shots="$work/shots"
    [ "$show" -eq 1 ] && shots=$(mktemp -d "${TMPDIR:-/tmp}/qv-e2e-shots.XXXXXX")
  fi
  mkdir -p "$shots" && shots=$(cd "$shots" && pwd)
  # Xvfb picks a free display and writes its number once it takes clients.
  Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  display=""
  for _ in $(seq 1 100); do
    display=$(tr -dc '0-9' 2>/dev/null <"$work/display")
    [ -n "$display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$display"
  # Wine programs of one prefix share a desktop, set up by the first of
  # them; one started without a display leaves a desktop that shows no
  # windows.  So Wine programs still running from before are waited for.
  if [ -n "$emulator" ] && command -v wineserver >/dev/null 2>&1; then
    timeout 60 wineserver -w || echo "e2e: note: Wine programs of an earlier run are still running"
  fi
  server_shot=(--demo-screenshot --shots "$(native_path "$shots")")
  host_shot=(--window)
fi

# The server picks a free loopback port and names it.
timeout "$limit" ${runner[@]+"${runner[@]}"} "$server" --demo --port 0 --timeout "$demo_timeout" \
  --rules "$(native_path "$rules")" ${server_shot[@]+"${server_shot[@]}"} </dev/null >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 600); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/server.log" 2>/dev/null | head -n 1)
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
    --home "$(native_path "$game")" --server "127.0.0.1:$port" ${host_shot[@]+"${host_shot[@]}"}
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
# The cvar rules: both value answers, the report when the batch is in, the
# warning about r_gamma on the host's console (under its warning prefix)
# and the value report that follows it on the server.
expect_line "$work/server.log" "recv E: value answer (M): cg_fov = \"90\""
expect_line "$work/server.log" "recv E: value answer (L): sensitivity = \"7\""
expect_line "$work/host.log" "r_gamma = \"1.2\" : must be INSIDE 0.5 to 1 (VIOLATION)"
expect_line "$work/host.log" "1 Current Cvar Violation"
grep -F -- "*WARNING*: " "$work/host.log" | grep -qF -- "r_gamma" ||
  fail "missing in host.log: a *WARNING* line about r_gamma"
expect_line "$work/server.log" "rule broken: r_gamma = \"1.2\" against \"2 r_gamma in 0.5 1\""
expect_line "$work/server.log" "value report of a broken rule: r_gamma"

# The screenshot: the window was in front, the server saved the upload after
# its checks, and the picture in it is the host's scene where the request
# put the region.
if [ "$shot" -eq 1 ]; then
  expect_line "$work/host.log" "qvhost-ref: window shown:"
  expect_line "$work/server.log" "screenshot saved to "
  options=$(tr -d '\r' <"$work/server.log" | sed -n 's/.*screenshot request [0-9]* with options \([-0-9 ]*\)$/\1/p' | head -n 1)
  saved=$(tr -d '\r' <"$work/server.log" | sed -n 's/.*screenshot saved to \(.*\) (request [0-9]*,.*/\1/p' | head -n 1)
  [ -n "$options" ] && [ -n "$saved" ] || fail "the screenshot request or the saved file is not named"
  png="$shots/${saved##*[/\\]}"
  [ -f "$png" ] || fail "the server names $saved, but $png is not there"
  # shellcheck disable=SC2086  # the options are five numbers
  timeout 60 ${runner[@]+"${runner[@]}"} "$checker" "$(native_path "$png")" $options >"$work/check.log" 2>&1 ||
    fail "the screenshot does not show the host's scene: $(tr -d '\r' <"$work/check.log")"
fi

if [ "$show" -eq 1 ] && [ "$shot" -eq 1 ]; then
  stop_following
  tr -d '\r' <"$work/check.log"
  echo "the server saved the screenshot to $png (index page: $shots/index.html)"
fi
echo "e2e: passed: $(grep -F 'demo passed:' "$work/server.log" | tr -d '\r')"
exit 0
