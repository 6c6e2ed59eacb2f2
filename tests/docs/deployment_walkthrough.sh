#!/usr/bin/env bash
# Plays the walkthrough of the deployment guide as an operator would paste
# it into one shell: a key pair of their own, a client built to trust it,
# the agent signed with it, a master, a game server and a player's game, up
# to the agent installed.  Then checks the outcome on its own: the client
# was built with the new key and no other, and the installed agent is the
# one whose line that key signed.
#
#   deployment_walkthrough.sh --guide FILE --source DIR --build DIR --preset NAME --library FILE
#                             [--emulator RUNNER]
#
# The walkthrough is every ```sh block of the guide's section
# "## 1. Walkthrough", in order.  Its first block is the settings, one
# NAME=VALUE per line: the test gives preset, run, exe, library, src,
# master_port and server_port its own values (the target under test, the
# emulator, two free ports) and keeps every other line as it stands.  The
# blocks run in a fresh temporary directory under bash -eu -o pipefail, so
# the first command that fails ends the walkthrough; every program it
# started is stopped on the way out.
set -uo pipefail

guide="" source="" build="" preset="" library="" emulator=""
while [ $# -gt 0 ]; do
  case "$1" in
    --guide) guide=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --library) library=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    *) echo "deployment_walkthrough.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$guide" ] || [ -z "$source" ] || [ -z "$build" ] || [ -z "$preset" ] || [ -z "$library" ]; then
  echo "usage: deployment_walkthrough.sh --guide FILE --source DIR --build DIR --preset NAME --library FILE" \
    "[--emulator RUNNER]" >&2
  exit 2
fi
exe=""
[ -n "$emulator" ] && exe=.exe

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-deployment.XXXXXX") || exit 1
walk_pid=""
cleanup() {
  # The walkthrough runs in a process group of its own: whatever it
  # started in the background goes with it.
  [ -n "$walk_pid" ] && kill -- -"$walk_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

deployment="$work/deployment"
fail() {
  echo "docs_deployment: FAILED: $*"
  echo "---- walkthrough output"
  cat "$work/walk.log" 2>/dev/null
  for log in master server player; do
    [ -e "$deployment/$log.log" ] || continue
    echo "---- $log.log"
    tr -d '\r' <"$deployment/$log.log"
  done
  exit 1
}

# ---- the walkthrough out of the guide --------------------------------------------

awk '
  /^## / { section = ($0 ~ /^## 1\. Walkthrough/); next }
  section && /^```sh$/ { inside = 1; block++; print "#### block " block; next }
  inside && /^```/ { inside = 0; next }
  inside { print }
' "$guide" >"$work/blocks.txt"
grep -q '^#### block 2$' "$work/blocks.txt" || fail "$guide has no section \"## 1. Walkthrough\" with sh blocks"

# The checkout as the walkthrough expects it: its tools in build/<preset>.
src=$source
if [ "$(cd "$source/build/$preset" 2>/dev/null && pwd -P)" != "$(cd "$build" && pwd -P)" ]; then
  src="$work/checkout"
  mkdir -p "$src/build"
  for entry in "$source"/* "$source"/.[!.]*; do
    [ -e "$entry" ] && [ "$(basename "$entry")" != build ] && ln -s "$entry" "$src/$(basename "$entry")"
  done
  ln -s "$build" "$src/build/$preset"
fi
# Two ports nothing else on the machine is likely to use meanwhile.
master_port=$((20000 + RANDOM % 20000))
server_port=$((40000 + RANDOM % 20000))
declare -A given=([preset]=$preset [run]=$emulator [exe]=$exe [library]=$library [src]=$src
                  [master_port]=$master_port [server_port]=$server_port)

{
  echo 'set -eu -o pipefail'
  awk '/^#### block 1$/ { on = 1; next } /^#### block / { on = 0 } on' "$work/blocks.txt" >"$work/settings.txt"
  seen=()
  while IFS= read -r line; do
    [ -z "$line" ] && continue
    [[ "$line" =~ ^([a-z_]+)=([^ ]*)( +#.*)?$ ]] || fail "the settings block has a line that is not NAME=VALUE: $line"
    name=${BASH_REMATCH[1]}
    if [ -n "${given[$name]+set}" ]; then
      printf '%s=%q\n' "$name" "${given[$name]}"
      seen+=("$name")
    else
      printf '%s\n' "$line"
    fi
  done <"$work/settings.txt"
  for name in "${!given[@]}"; do
    [[ " ${seen[*]} " == *" $name "* ]] || fail "the settings block does not set $name"
  done
  awk '/^#### block 1$/ { skip = 1; next } /^#### block / { skip = 0 } !skip' "$work/blocks.txt"
} >"$work/walkthrough.sh" || exit 1

# ---- playing it ------------------------------------------------------------------

# The library build uses a few cores, as the other tests run beside it.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
started=$SECONDS
(cd "$work" && exec setsid timeout 1500 bash "$work/walkthrough.sh") >"$work/walk.log" 2>&1 &
walk_pid=$!
wait "$walk_pid"
status=$?
walk_pid=""
[ "$status" -eq 0 ] || fail "the walkthrough ended with status $status"

# ---- what it left ----------------------------------------------------------------

run=()
[ -n "$emulator" ] && run=("$emulator")
qvpack="$build/bin/qvpack$exe"
public_key=$(cd "$deployment" && "${run[@]}" "$qvpack" pubkey release.key | tr -d '\r')
reference_key=$("${run[@]}" "$qvpack" pubkey "$source/tools/qvpack/fixtures/reference-release.key" | tr -d '\r')
[[ "$public_key" =~ ^[0-9A-Fa-f]{64}$ ]] || fail "release.key has no public key: $public_key"
[ "$public_key" != "$reference_key" ] && [ ! -e "$source/deployment" ] ||
  fail "the walkthrough used the reference key or wrote into the checkout"
trusted=$(sed -n 's/^QV_RELEASE_PUBLIC_KEYS:[A-Z]*=//p' "$deployment/client-$preset/CMakeCache.txt")
[ "$trusted" = "$public_key" ] || fail "the client was built to trust \"$trusted\", not the new key $public_key"
agent_line=$(cat "$deployment/agent.line")
(cd "$deployment" && "${run[@]}" "$qvpack" verify wa000002.htm "$agent_line" --public-key "$public_key" >/dev/null) ||
  fail "the agent's line does not verify under the new key"
(cd "$deployment" && "${run[@]}" "$qvpack" verify wa000002.htm "$agent_line" --public-key "$reference_key" \
  >/dev/null 2>&1) && fail "the agent's line verifies under the reference key"
grep -qaiF "$agent_line" "$deployment/game/qv/qvcl.db" || fail "the client's qvcl.db lacks the agent's signed line"
cmp -s "$build/bin/agent/qvag.dll" "$deployment/game/qv/qvag.dll" || fail "the installed qvag.dll is not the agent"
tr -d '\r' <"$deployment/player.log" | grep -qF "Quorvane Client (v" || fail "the player's log has no version line"
tr -d '\r' <"$deployment/player.log" | grep -F "Quorvane Client (v" | tail -n 1 | grep -qF "| A2)" ||
  fail "the client does not report agent 2 loaded"

echo "docs_deployment: passed in $((SECONDS - started)) s: a client built to trust a new key installed agent 2 signed with it"
exit 0
