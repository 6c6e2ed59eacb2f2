# tests/e2e/common.sh -- helpers the end-to-end scripts share; sourced, not
# run.  native_path reads the script's $emulator.

# A path as the programs see it: Windows form under the emulator.
native_path() {
  if [ -n "$emulator" ] && command -v winepath >/dev/null 2>&1; then
    winepath -w "$1" 2>/dev/null || printf '%s\n' "$1"
  else
    printf '%s\n' "$1"
  fi
}

# The runner the programs under test start through ("${runner[@]}" PROGRAM
# ...): the emulator when one is given, with its diagnostics off and no
# installer dialogs should it set up a prefix; nothing otherwise.
set_runner() {
  runner=()
  [ -n "$emulator" ] || return 0
  runner=("$emulator")
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
}

absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")"); }

# Waits up to $3 seconds for a fixed text in a log.
wait_line() {  # file, text, seconds
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The port of a program that names it in "listening on 127.0.0.1:PORT".
listening_port() {  # log
  sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$1" 2>/dev/null | head -n 1
}

# Waits up to 60 seconds for the port in a log while the program (its pid)
# runs; prints it, or fails.
wait_port() {  # log, pid
  local port i
  for i in $(seq 1 600); do
    port=$(listening_port "$1")
    [ -n "$port" ] && { printf '%s\n' "$port"; return 0; }
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A master's S line "<p> S id 127.0.0.1 port 0", signed with the release
# key's private file by qvpack when a key is given (a client built with
# release keys takes masters other than its built-in ones only so); plain
# otherwise.  Reads the script's $qvpack and runner.
local_master_line() {  # id, port, [key file]
  if [ -n "${3:-}" ]; then
    ${runner[@]+"${runner[@]}"} "$qvpack" sign --key "$(native_path "$3")" "<p> S $1 127.0.0.1 $2 0" | tr -d '\r'
  else
    printf '<p> S %s 127.0.0.1 %s 0\n' "$1" "$2"
  fi
}

# Sends QV_NEXTMASTER to the host (its input on descriptor 3) until a
# master query reaches the local master at 127.0.0.1: the built-in masters
# take three of the client's four places and none of them answers here.
# Each query's outcome line is waited for; one round over the four at most.
query_local_master() {  # host log
  local outcome='Master Query Sent to |No Master Query Sent' before sent round
  for round in 1 2 3 4; do
    before=$(grep -acE "$outcome" "$1")
    sent=$(grep -acF "Master Query Sent to 127.0.0.1 " "$1")
    printf 'QV_NEXTMASTER\n' >&3
    for _ in $(seq 1 300); do
      [ "$(grep -acE "$outcome" "$1")" -gt "$before" ] && break
      sleep 0.1
    done
    [ "$(grep -acF "Master Query Sent to 127.0.0.1 " "$1")" -gt "$sent" ] && return 0
  done
  return 1
}

# With --show: the lines of each log printed as the program writes them,
# each after a tag that names the program ("[server] ..."), so that a
# session can be watched while it runs.  A log that does not exist yet is
# waited for.  stop_following, in the script's cleanup before anything
# waits for all children, ends them once each has printed what its log
# holds: tail follows until a stand-in writer process ends, and then reads
# once more.
follow_pids=() follow_writer=""
follow_log() {  # file, tag
  local fd printer
  if [ -z "$follow_writer" ]; then
    # Ends with this script, should it end without its cleanup.
    (while kill -0 $$ 2>/dev/null; do sleep 1; done) &
    follow_writer=$!
  fi
  exec {fd}> >(sed -u -e 's/\r$//' -e "s/^/[$2] /")
  printer=$!
  tail -n +1 -F -s 0.1 --pid="$follow_writer" "$1" 2>/dev/null >&"$fd" &
  follow_pids+=($! "$printer")
  exec {fd}>&-
}
stop_following() {
  [ -n "$follow_writer" ] || return 0
  kill "$follow_writer" 2>/dev/null
  wait "$follow_writer" 2>/dev/null
  wait "${follow_pids[@]}" 2>/dev/null
  follow_pids=() follow_writer=""
}
