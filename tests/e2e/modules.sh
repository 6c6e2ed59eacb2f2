#!/usr/bin/env bash
# End to end, module updates: the reference host runs the built client,
# connected to the reference server (no scripted session); the client's
# qvcl.db names the reference master.  QV_NEXTMASTER makes the master query
# due, the master answers with '1' packets, the client merges them and
# rewrites qvcl.db; a second answer with a record that conflicts with the
# first and a master in an unsigned S line has both refused, one line each,
# and the rest merged (an MD5-only client, --md5-only, refuses the whole
# answer and leaves the file as it was); a third answer brings the
# signed record of a version held unsigned, which takes its place (in a
# client built without release keys, --md5-only, the unsigned one stays).
# The master's lines are signed by qvpack with the reference release key.
# Then the web update
# check fetches its page from nginx (Debian's, started here with its own
# configuration in a temporary prefix) on 127.0.0.2, and merges it.
#
#   modules.sh --server PROGRAM --host PROGRAM --lib LIBRARY --master PROGRAM
#              --qvpack PROGRAM --key KEYFILE [--md5-only]
#              [--emulator RUNNER] [--nginx PROGRAM] [--show]
#
# With --show the programs' output is printed as it comes, each line after
# a tag naming the program.
#
# Everything is bounded in time; the programs started here are stopped on
# the way out.  qvcl.db names the master in an S line signed by qvpack: a
# client built with release keys keeps its built-in masters and takes only
# signed ones beside them, so QV_NEXTMASTER is repeated until the query
# reaches the local master.
set -uo pipefail
. "$(dirname "$0")/common.sh"

server="" host="" lib="" master="" emulator="" show=0 nginx="" qvpack="" key="" md5_only=0

while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --master) master=$2; shift 2 ;;
    --qvpack) qvpack=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --md5-only) md5_only=1; shift ;;
    --emulator) emulator=$2; shift 2 ;;
    --nginx) nginx=$2; shift 2 ;;
    --show) show=1; shift ;;
    *) echo "modules.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$server" ] || [ -z "$host" ] || [ -z "$lib" ] || [ -z "$master" ] || [ -z "$qvpack" ] || [ -z "$key" ]; then
  echo "usage: modules.sh --server PROGRAM --host PROGRAM --lib LIBRARY --master PROGRAM --qvpack PROGRAM --key KEYFILE [--md5-only] [--emulator RUNNER]" >&2
  exit 2
fi
[ -n "$nginx" ] || nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "modules.sh: nginx is missing (Debian package nginx-light; scripts/setup.sh installs it)" >&2; exit 2; }
server=$(absolute "$server") host=$(absolute "$host") lib=$(absolute "$lib") master=$(absolute "$master")
qvpack=$(absolute "$qvpack") key=$(absolute "$key")

limit=90
set_runner
if [ -n "$emulator" ]; then limit=150; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-e2e-modules.XXXXXX") || exit 1
server_pid="" host_pid="" master_pid="" nginx_pid=""
cleanup() {
  exec 3>&- 4>&- 5>&-
  stop_following
  for pid in $host_pid $server_pid $master_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap '' PIPE


show_logs() {
  [ "$show" -eq 0 ] || return 0  # shown as they came
  for f in server master host nginx/error; do
    echo "---- $f output"
    tr -d '\r' <"$work/$f.log" 2>/dev/null
  done
}
fail() {
  echo "e2e-modules: FAILED: $*"
  show_logs
  exit 1
}



if [ "$show" -eq 1 ]; then
  for f in server master host; do follow_log "$work/$f.log" "$f"; done
fi

# nginx serves the update page on 127.0.0.2 (127.0.0.1 counts as an
# unresolved web server for the client), on the first free port it finds.
web_digest_a=aaaabbbbccccddddeeeeffff00001111
web_digest_b=1111000022223333444455556666777a
mkdir -p "$work/nginx" "$work/www/downloads/ref"
printf '<p> S 7 127.0.0.1 1716 0\r\n<p> F C W 1057 8000 %s %s\r\n' "$web_digest_a" "$web_digest_b" \
  >"$work/www/downloads/ref/qvsec.htm"
wport=""
for _ in 1 2 3 4 5 6 7 8; do
  try=$(( 20000 + RANDOM % 30000 ))
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16; }
http {
  access_log $work/nginx/access.log;
  server {
    listen 127.0.0.2:$try;
    root $work/www;
  }
}
CONF
  "$nginx" -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx/out.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if (exec 6<>"/dev/tcp/127.0.0.2/$try") 2>/dev/null; then wport=$try; break; fi
    sleep 0.1
  done
  [ -n "$wport" ] && break
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""
done
[ -n "$wport" ] || fail "nginx did not start: $(cat "$work/nginx/out.log" "$work/nginx/error.log" 2>/dev/null)"

game="$work/game"
mkdir -p "$game/qv"
printf 'cl_quorvane 1\r\n' >"$game/qvclgame.cfg"

# The master publishes what master.db holds, read again for every request:
# the lines qvpack prints for two module files, version 3 signed with the
# reference release key, version 4 first without its signature.
module_line() {  # version, file, [--key KEYFILE]
  local version=$1 file=$2
  shift 2
  ${runner[@]+"${runner[@]}"} "$qvpack" line --kind A --version "$version" "$@" "$(native_path "$file")" | tr -d '\r'
}
signed3=$(module_line 3 "$server" --key "$(native_path "$key")")
unsigned4=$(module_line 4 "$master")
signed4=$(module_line 4 "$master" --key "$(native_path "$key")")
case "$signed3" in "<p> F A W 3 "*) ;; *) fail "qvpack printed no signed line: $signed3" ;; esac
case "$signed4" in "$unsigned4 "*) ;; *) fail "the signed line does not extend the unsigned one: $signed4 / $unsigned4" ;; esac
digest_a=$(echo "$signed3" | cut -d' ' -f7)
other_a=00112233445566778899AABBCCDDEEFF
mkfifo "$work/master.in" "$work/server.in" "$work/host.in"
(exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$master" --db "$(native_path "$work/master.db")" --port 0 \
  <"$work/master.in" >"$work/master.log" 2>&1) &
master_pid=$!
exec 4>"$work/master.in"
(exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$server" --port 0 <"$work/server.in" >"$work/server.log" 2>&1) &
server_pid=$!
exec 5>"$work/server.in"
mport=$(wait_port "$work/master.log" "$master_pid") || fail "the master did not start listening"
sport=$(wait_port "$work/server.log" "$server_pid") || fail "the server did not start listening"
master_line=$(local_master_line 7 "$mport" "$key")
case "$master_line" in "<p> S 7 127.0.0.1 $mport 0 "*) ;; *) fail "qvpack signed no S line: $master_line" ;; esac
printf '%s\r\n%s\r\n%s\r\n' "$master_line" "$signed3" "$unsigned4" >"$work/master.db"

# The client's database: a client built with release keys keeps its three
# built-in masters and takes the signed local one beside them; an MD5-only
# client takes the file's masters in their place: four entries for the one
# master, so that every turn of the rotation reaches it.
{
  printf '\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n'
  if [ "$md5_only" -eq 0 ]; then
    printf '%s\r\n' "$master_line"
  else
    for id in 7 8 9 10; do printf '<p> S %s 127.0.0.1 %s 0\r\n' "$id" "$mport"; done
  fi
} >"$game/qv/qvcl.db"

(
  cd "$game" || exit 1
  exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$host" --lib "$(native_path "$lib")" \
    --home "$(native_path "$game")" --server "127.0.0.1:$sport"
) <"$work/host.in" >"$work/host.log" 2>&1 &
host_pid=$!
exec 3>"$work/host.in"

wait_line "$work/host.log" "qvhost-ref: connected to 127.0.0.1:$sport" 120 || fail "the host did not connect"

# The first answer is merged and written.
query_local_master "$work/host.log" || fail "no master query reached the local master"
wait_line "$work/host.log" "Module database updated" 30 || fail "no update from the master"
wait_line "$work/master.log" "request from 127.0.0.1:" 5 || fail "the master saw no request"
grep -qF "Master Query Sent to 127.0.0.1 (127.0.0.1)" "$work/host.log" || fail "no master query notice"
grep -qiF "$signed3" "$game/qv/qvcl.db" || fail "qvcl.db lacks the published signed version"
grep -qiF "$unsigned4"$'\r' "$game/qv/qvcl.db" || fail "qvcl.db lacks the published unsigned version"

# The second answer conflicts: version 4, held unsigned, with another digest
# and unsigned again; version 3 with another digest under its old signature
# (which no longer verifies); an unsigned new version 5; and a master of
# the sender's choosing in an unsigned S line.  A client built with release
# keys refuses the one conflicting record and the master, drops the
# tampered version 3 beside the signed one, and merges version 5; an
# MD5-only client refuses the whole of master 7's part of the answer (the
# master sends master 9's part in a packet of its own, which it takes).
digest4=$(echo "$unsigned4" | cut -d' ' -f7)
unsigned5=$(module_line 5 "$host")
unsigned6=$(module_line 6 "$host")
printf '%s\r\n%s\r\n%s\r\n%s\r\n<p> S 9 127.0.0.9 %s 0\r\n%s\r\n' "$master_line" "${unsigned4/$digest4/$other_a}" \
  "${signed3/$digest_a/$other_a}" "$unsigned5" "$mport" "$unsigned6" >"$work/master.db"
query_local_master "$work/host.log" || fail "no second master query reached the local master"
if [ "$md5_only" -eq 0 ]; then
  wait_line "$work/host.log" "Module database update: 1 of its records refused: they conflict with known module versions" 30 ||
    fail "no conflict notice for the one record"
  wait_line "$work/host.log" "Master 9 refused: its S line is not signed by the release key" 30 ||
    fail "the unsigned master was not refused"
  wait_line "$game/qv/qvcl.db" "$unsigned5" 30 || fail "the rest of the answer was not merged"
  grep -qiF "127.0.0.9" "$game/qv/qvcl.db" && fail "the unsigned master reached qvcl.db"
  grep -qiF "$unsigned6" "$game/qv/qvcl.db" && fail "the unsigned master's record reached qvcl.db"
else
  wait_line "$work/host.log" "Module database update refused: it conflicts with known module versions" 30 ||
    fail "no conflict notice"
  grep -qiF "$unsigned5" "$game/qv/qvcl.db" && fail "an MD5-only client merged part of a conflicting answer"
fi
grep -qiF "$other_a" "$game/qv/qvcl.db" && fail "the conflicting version reached qvcl.db"
grep -qiF "$signed3" "$game/qv/qvcl.db" || fail "qvcl.db lost the first version"
grep -qiF "$unsigned4"$'\r' "$game/qv/qvcl.db" || fail "qvcl.db lost the unsigned version 4"
[ -e "$game/qv/qvcl.db.tmp" ] && fail "a temporary database file was left behind"

# The third answer: version 4 signed.  The signed record replaces the
# unsigned one; in an MD5-only client nothing verifies and the held one stays.
printf '%s\r\n%s\r\n' "$master_line" "$signed4" >"$work/master.db"
requests=$(grep -c "request from 127.0.0.1:" "$work/master.log")
query_local_master "$work/host.log" || fail "no third master query reached the local master"
for _ in $(seq 1 300); do
  [ "$(grep -c "request from 127.0.0.1:" "$work/master.log")" -gt "$requests" ] && break
  sleep 0.1
done
if [ "$md5_only" -eq 0 ]; then
  wait_line "$game/qv/qvcl.db" "$signed4" 30 || fail "the signed record did not replace the unsigned one"
else
  sleep 2
  grep -qiF "$signed4" "$game/qv/qvcl.db" && fail "an MD5-only client took the signed record for a change"
  grep -qiF "$unsigned4"$'\r' "$game/qv/qvcl.db" || fail "qvcl.db lost the unsigned version"
fi

# The web update check: the page from nginx is merged and written.
printf 'QV_WEBSERVER 127.0.0.2:%s\nQV_WEBUPDATE\n' "$wport" >&3
wait_line "$work/host.log" "Attempting QV Web Update" 30 || fail "the web update check did not start"
wait_line "$work/host.log" "QV Web Update complete" 30 || fail "the web update page was not merged"
grep -qiF "<p> F C W 1057 8000 $web_digest_a $web_digest_b" "$game/qv/qvcl.db" || fail "qvcl.db lacks the web page's version"
grep -F "/downloads/ref/qvsec.htm HTTP/1.0\" 200" "$work/nginx/access.log" >/dev/null || fail "nginx did not serve the page: $(cat "$work/nginx/access.log")"
[ -e "$game/qv/qvsec.htm" ] && fail "qvsec.htm was left behind"

printf 'quit\n' >&5
exec 3>&- 4>&- 5>&-
wait "$host_pid"; host_status=$?; host_pid=""
wait "$server_pid" 2>/dev/null; server_pid=""
wait "$master_pid" 2>/dev/null; master_pid=""
[ "$host_status" -eq 0 ] || fail "the host exited with $host_status"
stop_following
echo "e2e-modules: passed: master query answered and merged with signed lines, conflicting record$([ "$md5_only" -eq 1 ] && echo ' (MD5-only: answer)') and unsigned master refused, signed record took the unsigned one's place$([ "$md5_only" -eq 1 ] && echo ' (MD5-only: kept the unsigned one)'), web update page merged"
exit 0
