#!/usr/bin/env bash
# End to end, the update cycle: the client keeps its modules at the versions
# the server requires.
#
# The reference server requires agent version 2 while the client has no
# agent.  The master's answer to the client's master query lists the agent
# package's version ('1' packets) and, as a 'C'-packet database update, the
# second client build's.  The client asks for the agent ('E'), the server
# sends the package as a message transfer, the client unpacks it, checks it
# against the database, installs and loads qvag.dll and acknowledges under
# the new key; an 'N' command reaches the agent and its answer is printed.
# Then the server requires the second client build: the client asks ('F'),
# receives and stages it as qvclnew.dll, and the reference host started
# again runs it.
#
#   update.sh --server PROGRAM --host PROGRAM --lib LIBRARY --master PROGRAM
#             --qvpack PROGRAM --agent LIBRARY --agent-version N
#             --next LIBRARY --next-version N [--key KEYFILE [--refuse]] [--emulator RUNNER] [--show]
#             [--before-host SCRIPT]
#
# With --key the master's lines carry the release key's signature, which a
# client built with release keys requires before it loads a module.  With
# --refuse as well, the master first lists the agent with a signature that
# does not verify: the client has no record it may unpack a package against,
# says so, deletes what it received and installs no agent; nothing is
# acknowledged.  Then the master lists the agent under its real signature,
# and the cycle goes on as above in the same run.
#
# With --key the master's S line is signed too (qvpack sign): the client
# then keeps its built-in masters and takes the local one beside them, and
# QV_NEXTMASTER is repeated until the query reaches it.
#
# With --show the programs' output is printed as it comes, each line after
# a tag naming the program.
#
# With --before-host, SCRIPT is sourced once the master and the server
# listen and qvcl.db is written, before the host starts: it may play
# whatever it likes against the same client directory first (hostile.sh).
#
# Everything is bounded in time; the programs started here are stopped on
# the way out.
set -uo pipefail
. "$(dirname "$0")/common.sh"

server="" host="" lib="" master="" qvpack="" agent="" agent_version="" next="" next_version="" emulator="" key="" refuse=0 show=0
before_host=""
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --master) master=$2; shift 2 ;;
    --qvpack) qvpack=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --agent-version) agent_version=$2; shift 2 ;;
    --next) next=$2; shift 2 ;;
    --next-version) next_version=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --show) show=1; shift ;;
    --refuse) refuse=1; shift ;;
    --before-host) before_host=$2; shift 2 ;;
    *) echo "update.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
for required in server host lib master qvpack agent agent_version next next_version; do
  if [ -z "${!required}" ]; then
    echo "usage: update.sh --server PROGRAM --host PROGRAM --lib LIBRARY --master PROGRAM --qvpack PROGRAM" \
      "--agent LIBRARY --agent-version N --next LIBRARY --next-version N [--emulator RUNNER] [--show]" >&2
    exit 2
  fi
done
server=$(absolute "$server") host=$(absolute "$host") lib=$(absolute "$lib") master=$(absolute "$master")
qvpack=$(absolute "$qvpack") agent=$(absolute "$agent") next=$(absolute "$next")
here=$(cd "$(dirname "$0")" && pwd)

limit=240
loaded_library=libc.so.6
set_runner
if [ -n "$emulator" ]; then
  limit=400
  loaded_library=kernel32.dll
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-e2e-update.XXXXXX") || exit 1
server_pid="" host_pid="" master_pid=""
cleanup() {
  exec 3>&- 4>&- 5>&-
  stop_following
  for pid in $host_pid $server_pid $master_pid; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap '' PIPE

show_logs() {
  [ "$show" -eq 0 ] || return 0  # shown as they came
  for f in packages server master host host2; do
    [ -e "$work/$f.log" ] || continue
    echo "---- $f output"
    tr -d '\r' <"$work/$f.log"
  done
}
fail() {
  echo "e2e-update: FAILED: $*"
  show_logs
  exit 1
}
# Stops the host, the server and the master, and says what passed.
finish() {  # text...
  printf '/quit\n' >&3
  printf 'quit\n' >&5
  exec 3>&- 4>&- 5>&-
  wait "$host_pid"; host_pid=""
  wait "$server_pid" 2>/dev/null; server_pid=""
  kill "$master_pid" 2>/dev/null; wait "$master_pid" 2>/dev/null; master_pid=""
  stop_following
  echo "e2e-update: passed: $*"
  exit 0
}
shown() {  # a client version as the client prints it
  printf '%d.%03d' $(( $1 / 1000 )) $(( $1 % 1000 ))
}

if [ "$show" -eq 1 ]; then
  for f in packages server master host host2; do follow_log "$work/$f.log" "$f"; done
fi

# The packages and their database lines.
bash "$here/make_packages.sh" --qvpack "$qvpack" --agent "$agent" --agent-version "$agent_version" \
  --next "$next" --next-version "$next_version" --out "$work/packages" ${key:+--key "$key"} ${emulator:+--emulator "$emulator"} \
  >"$work/packages.log" 2>&1 || fail "the packages could not be made"
agent_line=$(grep -a "^<p> F A W $agent_version " "$work/packages/lines.db" | tr -d '\r')
client_line=$(grep -a "^<p> F C W $next_version " "$work/packages/lines.db" | tr -d '\r')
[ -n "$agent_line" ] && [ -n "$client_line" ] || fail "the packages' database lines are missing"
first_agent_line=$agent_line
if [ "$refuse" -eq 1 ]; then
  [ -n "$key" ] || fail "--refuse needs --key"
  # The last field is the signature: its first digit changed, it still has
  # the form of one but no longer verifies.
  signature=${agent_line##* }
  first=${signature:0:1}
  [ "$first" = "0" ] && other=1 || other=0
  first_agent_line="${agent_line% *} ${other}${signature:1}"
fi

game="$work/game"
mkdir -p "$game/qv" "$work/lib"
printf 'cl_quorvane 1\r\n' >"$game/qvclgame.cfg"
# The host renames a staged library over the one it loads: a copy.
installed="$work/lib/$(basename "$lib")"
cp "$lib" "$installed"

mkfifo "$work/master.in" "$work/server.in" "$work/host.in"
(exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$master" --db "$(native_path "$work/master.db")" --port 0 \
  --send-db "$(native_path "$work/update.db")" <"$work/master.in" >"$work/master.log" 2>&1) &
master_pid=$!
exec 4>"$work/master.in"
(exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$server" --port 0 --agent-version "$agent_version" \
  --packages "$(native_path "$work/packages")" <"$work/server.in" >"$work/server.log" 2>&1) &
server_pid=$!
exec 5>"$work/server.in"
mport=$(wait_port "$work/master.log" "$master_pid") || fail "the master did not start listening"
sport=$(wait_port "$work/server.log" "$server_pid") || fail "the server did not start listening"
# The query answer carries the agent's version, the 'C' update the client's.
# The local master's S line, signed when the client needs it so.
master_line=$(local_master_line 7 "$mport" "$key")
case "$master_line" in "<p> S 7 127.0.0.1 $mport 0"*) ;; *) fail "no S line for the master: $master_line" ;; esac
printf '%s\r\n%s\r\n' "$master_line" "$first_agent_line" >"$work/master.db"
printf '%s\r\n%s\r\n' "$master_line" "$client_line" >"$work/update.db"
# The client's database: a client built with release keys keeps its three
# built-in masters and takes the signed local one beside them; one without
# keys takes the file's masters in their place: four entries for the local
# master, so that every turn of the rotation reaches it.
{
  printf '\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n'
  if [ -n "$key" ]; then
    printf '%s\r\n' "$master_line"
  else
    for id in 7 8 9 10; do printf '<p> S %s 127.0.0.1 %s 0\r\n' "$id" "$mport"; done
  fi
} >"$game/qv/qvcl.db"
[ -z "$before_host" ] || . "$before_host"

start_host() {  # log
  (
    cd "$game" || exit 1
    exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$host" --lib "$(native_path "$installed")" \
      --home "$(native_path "$game")" --server "127.0.0.1:$sport"
  ) <"$work/host.in" >"$1" 2>&1 &
  host_pid=$!
  exec 3>"$work/host.in"
}
start_host "$work/host.log"
wait_line "$work/host.log" "qvhost-ref: connected to 127.0.0.1:$sport" 120 || fail "the host did not connect"

# The database first: the client installs only versions a master lists.
query_local_master "$work/host.log" || fail "no master query reached the local master"
wait_line "$work/host.log" "Module database updated" 30 || fail "no database update from the master"
for _ in $(seq 1 300); do
  grep -qaiF "$first_agent_line" "$game/qv/qvcl.db" && grep -qaiF "$client_line" "$game/qv/qvcl.db" && break
  sleep 0.1
done
grep -qaiF "$first_agent_line" "$game/qv/qvcl.db" || fail "qvcl.db lacks the agent's version (query answer)"
grep -qaiF "$client_line" "$game/qv/qvcl.db" || fail "qvcl.db lacks the client's version ('C' update)"

refused=""
if [ "$refuse" -eq 1 ]; then
  # The agent under a signature that does not verify: received, refused
  # with one line, deleted; no acknowledgement without it.
  wait_line "$work/host.log" "Module not installed: " 120 || fail "the badly signed agent's record was taken"
  grep -aF "Module not installed: " "$work/host.log" |
    grep -qF "(no module database record of version $agent_version has a signature that verifies)" ||
    fail "the line does not name the signature"
  [ -e "$game/qv/qvag.dll" ] && fail "the refused agent was installed as qvag.dll"
  find "$game/qv/dll" -name 'wa*' 2>/dev/null | grep -q . && fail "the refused agent stayed on disk"
  grep -qF "recv E: acknowledgement of the control message" "$work/server.log" &&
    fail "the client acknowledged without the required agent"
  # The master now lists the agent under its real signature; the next
  # control message finds a record that verifies.
  printf '%s\r\n%s\r\n' "$master_line" "$agent_line" >"$work/master.db"
  query_local_master "$work/host.log" || fail "no second master query reached the local master"
  for _ in $(seq 1 300); do
    grep -qaiF "$agent_line" "$game/qv/qvcl.db" && break
    sleep 0.1
  done
  grep -qaiF "$agent_line" "$game/qv/qvcl.db" || fail "qvcl.db lacks the agent's properly signed record"
  printf 'control\n' >&5
  refused="the agent listed with a bad signature refused first, with its line;"
fi

# The agent: asked for, transferred, unpacked, installed, loaded.
wait_line "$work/server.log" "agent module request: wants version $agent_version, has 0" 60 ||
  fail "the client did not ask for the agent"
wait_line "$work/server.log" "transfer: the last of the" 120 || fail "the agent package was not sent"
wait_line "$work/server.log" "recv E: acknowledgement of the control message" 120 ||
  fail "no acknowledgement under the new key after the agent install"
[ -f "$game/qv/qvag.dll" ] || fail "qvag.dll was not installed"
cmp -s "$agent" "$game/qv/qvag.dll" || fail "qvag.dll is not the sample agent"
[ -f "$game/qv/htm/$(printf 'wa%06u.htm' "$agent_version")" ] || fail "the agent package is not in htm/"

# An 'N' command reaches the agent; its answer is printed.
printf 'agent 40 %s\n' "$loaded_library" >&5
wait_line "$work/host.log" "is loaded in the game process" 30 || fail "the agent's answer was not printed"

# The client: asked for, transferred, staged.
printf 'require client %s\n' "$next_version" >&5
wait_line "$work/server.log" "client module request: wants version $next_version" 60 ||
  fail "the client did not ask for the client library"
for _ in $(seq 1 $(( limit * 5 ))); do
  [ -f "$game/qv/qvclnew.dll" ] && break
  sleep 0.2
done
[ -f "$game/qv/qvclnew.dll" ] || fail "qvclnew.dll was not staged"
cmp -s "$next" "$game/qv/qvclnew.dll" || fail "qvclnew.dll is not the second client build"
find "$game" -name '*.tmp' | grep -q . && fail "a temporary file was left behind: $(find "$game" -name '*.tmp')"

printf '/quit\n' >&3
exec 3>&-
wait "$host_pid"; host_status=$?; host_pid=""
[ "$host_status" -eq 0 ] || fail "the host exited with $host_status"

# The host started again takes the staged library and runs it, agent loaded.
start_host "$work/host2.log"
wait_line "$work/host2.log" "qvhost-ref: replaced " 60 || fail "the host did not take the staged library"
wait_line "$work/host2.log" "(v$(shown "$next_version") | A$agent_version)" 60 ||
  fail "the restarted host does not run version $(shown "$next_version") with agent $agent_version"
[ -e "$game/qv/qvclnew.dll" ] && fail "qvclnew.dll is still there after the restart"
wait_line "$work/host2.log" "qvhost-ref: connected to 127.0.0.1:$sport" 60 || fail "the restarted host did not connect"
acks=$(grep -c "recv E: acknowledgement of the control message" "$work/server.log")
for _ in $(seq 1 600); do
  [ "$(grep -c "recv E: acknowledgement of the control message" "$work/server.log")" -gt "$acks" ] && break
  sleep 0.1
done
[ "$(grep -c "recv E: acknowledgement of the control message" "$work/server.log")" -gt "$acks" ] ||
  fail "the updated client did not acknowledge"

finish $refused "agent $agent_version transferred, installed and loaded, its answer printed;" \
  "client $(shown "$next_version") staged and run after the restart"
