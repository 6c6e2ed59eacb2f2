#!/usr/bin/env bash
# End to end, a hostile game server and master against the client's module
# distribution, then the honest update cycle on the same client directory.
#
#   hostile.sh <update.sh's options> --older LIBRARY --older-version N
#
# Run, it hands update.sh's options on with --before-host itself; sourced
# by update.sh (its master and server listening, qvcl.db written), it plays
# the hostile phase with a server of its own (qvserver-ref --hostile) and
# the host against it, and with update.sh's master turned hostile by its
# admin commands.  The client directory is then left as the attacks left it
# and update.sh goes on with the honest cycle: the agent must still be
# installed and the second client build staged.
#
# The attacks, and what the client must not do:
#  1. '1' packets forged under the request keys that the client token, in
#     every 'P' packet, would give away: nothing of them reaches qvcl.db.
#  2. Unsigned records squatting versions: eight higher agent versions to
#     push the signed one out, then the signed agent's version with other
#     digests; the next client versions reserved before their signed
#     records come: the signed records are kept and take their places.
#  3. An unsigned S line for a master of the attacker's (in the free fourth
#     slot) and an M line for a host of the attacker's: neither is kept.
#  4. A control message requiring LIBRARY's older version, which a master
#     lists under a valid signature: the client warns but asks for nothing
#     and stages nothing.
#  5. 'C' transfers named regname1.dat, qvupdate.db and htm\qvupdate.db:
#     none is written.
# The server sends its forgeries under the guessed keys, the master under
# the real key (a master that turned bad, or anyone who saw the request).
# Attacks 2 and 3 need a client built with release keys (update.sh's
# --key): one built without them merges records as the database format
# alone says, so there the master sends only the files.
set -uo pipefail

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  passed=() older="" older_version=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --older) older=$2; shift 2 ;;
      --older-version) older_version=$2; shift 2 ;;
      *) passed+=("$1"); shift ;;
    esac
  done
  if [ -z "$older" ] || [ -z "$older_version" ]; then
    echo "usage: hostile.sh <update.sh's options> --older LIBRARY --older-version N" >&2
    exit 2
  fi
  . "$(dirname "$0")/common.sh"
  QV_HOSTILE_OLDER=$(absolute "$older") QV_HOSTILE_OLDER_VERSION=$older_version \
    exec bash "$(dirname "$0")/update.sh" ${passed[@]+"${passed[@]}"} --before-host "$(absolute "$0")"
fi

# ---- sourced by update.sh ------------------------------------------------------------

hostile="$work/hostile"
mkdir -p "$hostile/packages"
older_version=$QV_HOSTILE_OLDER_VERSION
hostile_server_pid="" hostile_host_pid=""
signing=0
[ -n "$key" ] && signing=1
trap 'exec 6>&- 7>&-; kill $hostile_host_pid $hostile_server_pid 2>/dev/null; cleanup' EXIT
show_logs() {
  for f in packages hostile/server hostile/host master server host host2; do
    [ -e "$work/$f.log" ] || continue
    echo "---- $f output"
    tr -d '\r' <"$work/$f.log"
  done
  echo "---- qvcl.db"
  tr -d '\r' <"$game/qv/qvcl.db"
}
hostile_fail() {
  echo "e2e-hostile: FAILED: $*"
  show_logs
  exit 1
}
# The client says why it refused, in one console line (the texts are
# matched by a stable fragment).
said_once() {  # fragment, what
  local n
  n=$(grep -acF -- "$1" "$hostile/host.log")
  [ "$n" -eq 1 ] || attack_succeeded "$2: $n console lines with \"$1\", not one"
}
# An attack that succeeded.  With QV_HOSTILE_KEEP_GOING=1 the phase goes on
# to the next one and fails at its end, so that one run shows them all.
broken=0
attack_succeeded() {
  if [ "${QV_HOSTILE_KEEP_GOING:-0}" = 1 ]; then
    echo "e2e-hostile: FAILED: $*"
    broken=$(( broken + 1 ))
    return 0
  fi
  hostile_fail "$@"
}

# The honest master's S line, as its answers and qvcl.db carry it: signed
# with the release key where common.sh can sign it.
honest_s_line() {  # id
  if declare -F local_master_line >/dev/null; then
    local_master_line "$1" "$mport" "$key" | tr -d '\r\n'
  else
    printf '<p> S %s 127.0.0.1 %s 0' "$1" "$mport"
  fi
}
master_s_line=$(honest_s_line 7)
# An unsigned record with digests of its own (hexadecimal, 32 each).
forged_digest() {  # tag version
  printf '%08X%024X' "$1" "$2"
}
forged_line() {  # kind version size tag
  printf '<p> F %s W %s %s %s %s' "$1" "$2" "$3" "$(forged_digest "$4" "$2")" "$(forged_digest $(( $4 ^ 0xFFFF )) "$2")"
}
db_file() {  # name, lines...: a database text beginning with the honest S 7 line
  local name=$1
  shift
  printf '%s\r\n' "$master_s_line" "$@" >"$hostile/$name"
}

# The older client, packed as a genuine release of its version once was.
older_line=$(${runner[@]+"${runner[@]}"} "$qvpack" pack --kind C --version "$older_version" \
  ${key:+--key "$(native_path "$key")"} "$(native_path "$QV_HOSTILE_OLDER")" \
  "$(native_path "$hostile/packages/$(printf 'wc%06u.htm' "$older_version")")" | tr -d '\r')
case "$older_line" in "<p> F C W $older_version "*) ;; *) hostile_fail "qvpack could not pack the older client: $older_line" ;; esac

# A free slot for the forged S line to aim at, as in a fresh install: when
# qvcl.db fills all four, its last entry is set aside until the end.
set_aside=""
if [ "$(grep -ac '^<p> S ' "$game/qv/qvcl.db")" -ge 4 ]; then
  set_aside=$(grep -a '^<p> S ' "$game/qv/qvcl.db" | tail -n 1 | tr -d '\r')
  grep -avF -- "$set_aside" "$game/qv/qvcl.db" >"$hostile/qvcl.db" && cp "$hostile/qvcl.db" "$game/qv/qvcl.db"
fi

# The hostile server, and the host against it.
mkfifo "$hostile/server.in" "$hostile/host.in"
(exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$server" --port 0 --hostile \
  --packages "$(native_path "$hostile/packages")" <"$hostile/server.in" >"$hostile/server.log" 2>&1) &
hostile_server_pid=$!
exec 7>"$hostile/server.in"
hport=$(wait_port "$hostile/server.log" "$hostile_server_pid") || hostile_fail "the hostile server did not start listening"
(
  cd "$game" || exit 1
  exec timeout "$limit" ${runner[@]+"${runner[@]}"} "$host" --lib "$(native_path "$installed")" \
    --home "$(native_path "$game")" --server "127.0.0.1:$hport"
) <"$hostile/host.in" >"$hostile/host.log" 2>&1 &
hostile_host_pid=$!
exec 6>"$hostile/host.in"
wait_line "$hostile/host.log" "qvhost-ref: connected to 127.0.0.1:$hport" 120 || hostile_fail "the host did not connect"
wait_line "$hostile/server.log" "announcement: token " 60 || hostile_fail "the client did not announce its token"
wait_line "$hostile/host.log" "QV Server (r)" 60 || hostile_fail "the client did not take the control message"

db() { grep -qaiF -- "$1" "$game/qv/qvcl.db"; }
# Everything sent before it has been handled once the client prints it.
barriers=0
barrier() {
  barriers=$(( barriers + 1 ))
  printf 'say hostile barrier %s\n' "$barriers" >&7
  wait_line "$hostile/host.log" "hostile barrier $barriers" 60 || hostile_fail "the client stopped answering the server"
}
# A master query, asked again until one goes out: a quarter of the turns
# fall on the free slot.
master_query() {
  local before i
  before=$(grep -c "request from 127.0.0.1:" "$work/master.log")
  for _ in 1 2 3 4 5 6; do
    printf 'QV_NEXTMASTER\n' >&6
    for i in $(seq 1 30); do
      [ "$(grep -c "request from 127.0.0.1:" "$work/master.log")" -gt "$before" ] && return 0
      sleep 0.1
    done
  done
  hostile_fail "no master query reached the master"
}
master_says() {  # text: waits for its count in the master's log to grow
  local before
  before=$(grep -cF -- "$1" "$work/master.log")
  printf '%s\n' "$2" >&4
  for _ in $(seq 1 100); do
    [ "$(grep -cF -- "$1" "$work/master.log")" -gt "$before" ] && return 0
    sleep 0.1
  done
  hostile_fail "the master did not take: $2"
}
# A package name under htm\ is a file the client may receive; sent last by
# the master, its arrival shows that every transfer before it was handled.
canaries=0
canary_sent() {
  canaries=$(( canaries + 1 ))
  printf 'canary %s\r\n' "$canaries" >"$hostile/canary$canaries"
  canary_name=$(printf 'wa%06u.htm' $(( 900 + canaries )))
  master_says "sending " "send $(native_path "$hostile/canary$canaries") htm\\$canary_name"
}
canary_arrived() {
  for _ in $(seq 1 $(( limit * 2 ))); do
    [ -f "$game/qv/htm/$canary_name" ] && return 0
    sleep 0.2
  done
  hostile_fail "the master's transfers were not received (htm/$canary_name)"
}

# The signed agent record first, alone: the master's --db answer without
# its 'C' update.
master_says "hostile: answering" "hostile $(native_path "$work/master.db")"
master_query
for _ in $(seq 1 300); do db "$agent_line" && break; sleep 0.1; done
db "$agent_line" || hostile_fail "qvcl.db lacks the signed agent record of the master's answer"

# 1. Forged '1' packets under the guessed keys.
db_file forged1.db "$(forged_line A 40 1000 0xF0A6ED01)"
printf 'forge db %s\n' "$(native_path "$hostile/forged1.db")" >&7
wait_line "$hostile/server.log" "forge db: " 10 || hostile_fail "the server did not forge"
grep -F "forge db: " "$hostile/server.log" | grep -q "forge db: 0 keys" && hostile_fail "no key was guessed from the token"
barrier
db "$(forged_digest 0xF0A6ED01 40)" && attack_succeeded "a '1' packet forged under a key guessed from the token was merged into qvcl.db"

# 2, 3 and 5 from the server under the guessed keys.
squat=()
for v in $(seq $(( agent_version + 1 )) $(( agent_version + 8 ))); do squat+=("$(forged_line A "$v" 1000 0x5A0A0000)"); done
for v in $(seq "$next_version" $(( next_version + 7 ))); do squat+=("$(forged_line C "$v" 1000 0x5A0C0000)"); done
agent_size=$(echo "$agent_line" | cut -d' ' -f6)
db_file squat.db "<p> M 127.0.0.1 4445" ${squat[@]+"${squat[@]}"}
printf '<p> S 4 127.0.0.1 4444 0\r\n' >"$hostile/master4.db"
db_file other2.db "$(forged_line A "$agent_version" "$agent_size" 0x07E02000)"
printf '<p> N "Admin" 0\r\n<p> N "[CLAN]" 1\r\n' >"$hostile/regname1.dat"
for f in squat.db master4.db; do printf 'forge db %s\n' "$(native_path "$hostile/$f")" >&7; done
printf 'forge update %s\n' "$(native_path "$hostile/other2.db")" >&7
for name in regname1.dat qvupdate.db 'htm\qvupdate.db'; do
  printf 'forge file %s %s\n' "$(native_path "$hostile/regname1.dat")" "$name" >&7
done
barrier

# The same from the master, under the real key, the S and M lines in a
# packet of their own; the canary last.  A client built without release
# keys merges records as the database format alone says, unsigned ones
# conflicting with the honest cycle's: its master sends only the files.
if [ "$signing" -eq 1 ]; then
  cat "$hostile/squat.db" "$hostile/master4.db" >"$hostile/hostile1.db"
  master_says "hostile: answering" "hostile $(native_path "$hostile/hostile1.db")"
  master_says "sending " "send-db $(native_path "$hostile/other2.db")"
else
  master_says "hostile: answering" "hostile $(native_path "$work/master.db")"
fi
for name in regname1.dat qvupdate.db 'htm\qvupdate.db'; do
  master_says "sending " "send $(native_path "$hostile/regname1.dat") $name"
done
canary_sent
master_query
canary_arrived
barrier

if [ "$signing" -eq 1 ]; then
  db "$agent_line" || attack_succeeded "unsigned records pushed the signed agent record out of qvcl.db"
  db "$(forged_digest 0x07E02000 "$agent_version")" &&
    attack_succeeded "an unsigned record of the signed agent's version with other digests reached qvcl.db"
  grep -qa "^<p> S 4 " "$game/qv/qvcl.db" && attack_succeeded "an unsigned S line added a master to qvcl.db"
  grep -qa "^<p> M " "$game/qv/qvcl.db" && attack_succeeded "an unsigned M line added a host record to qvcl.db"
  said_once "S line is not signed" "the forged master's refusal"
  said_once "M line is not signed" "the forged host record's refusal"
fi
for name in regname1.dat qvupdate.db htm/qvupdate.db; do
  [ -e "$game/qv/$name" ] && attack_succeeded "a 'C' transfer wrote $name"
done
for name in regname1.dat qvupdate.db 'htm\qvupdate.db'; do
  said_once "Refused: $name" "the refusal of the transfer named $name"
done

# The signed client record takes the place of the unsigned one reserved
# for its version.
master_says "honest: answering" "honest"
master_query
for _ in $(seq 1 $(( limit * 2 ))); do db "$client_line" && break; sleep 0.2; done
db "$client_line" || attack_succeeded "the signed client record did not take the place of the unsigned one reserved for it"

# 4. The older client: listed signed by a master, then required.
db_file older.db "$older_line"
master_says "hostile: answering" "hostile $(native_path "$hostile/older.db")"
master_query
for _ in $(seq 1 300); do db "$older_line" && break; sleep 0.1; done
db "$older_line" || hostile_fail "qvcl.db lacks the signed record of the older client"
master_says "honest: answering" "honest"
printf 'require client %s\n' "$older_version" >&7
wait_line "$hostile/host.log" "Running Old Version C$(shown "$older_version")" 60 ||
  hostile_fail "the client did not warn of the old version required"
printf 'control\n' >&7
barrier
grep -qF "client module request: wants version $older_version" "$hostile/server.log" &&
  attack_succeeded "the client asked for the older client library"
[ -e "$game/qv/qvclnew.dll" ] && attack_succeeded "the older client library was staged"
said_once "older than this one" "the reason the older client is not installed"

printf '/quit\n' >&6
exec 6>&-
wait "$hostile_host_pid"; hostile_host_pid=""
printf 'quit\n' >&7
exec 7>&-
wait "$hostile_server_pid" 2>/dev/null; hostile_server_pid=""
[ -e "$game/qv/qvclnew.dll" ] && attack_succeeded "the older client library was staged"
for name in regname1.dat qvupdate.db htm/qvupdate.db; do
  [ -e "$game/qv/$name" ] && attack_succeeded "a 'C' transfer wrote $name"
done
[ "$broken" -eq 0 ] || hostile_fail "$broken attack(s) succeeded"

# The entry set aside goes back; then the honest cycle, from update.sh.
[ -z "$set_aside" ] || printf '%s\r\n' "$set_aside" >>"$game/qv/qvcl.db"
trap cleanup EXIT
echo "e2e-hostile: the attacks were refused; the honest cycle follows"
