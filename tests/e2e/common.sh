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
