#!/usr/bin/env bash
# The main job: builds the client, the reference host and the reference
# server for 32-bit Linux and plays a short session between them over UDP on
# loopback: the token announcement, the control message, the 'E' channel,
# the listings, the challenges, the registered names, value queries and a
# cvar rule that the host breaks (the player's warning and the server's
# value report), and a screenshot when a display is there.  Then the module
# updates: the reference master answers the client's master query and the
# update is merged, a conflicting one refused.  Last the update cycle: the
# agent module the server requires is sent, installed and loaded over the
# network, then a newer client build staged and run by the host started
# again.
#
#   run.sh                 the scripted sessions
#   run.sh --interactive   the reference host alone, reading client commands
#                          from standard input ("/complete qv_cv" asks for
#                          completion, "/quit" or end of input stops it)
#
# Each step is one line with its elapsed time (scripts/steps.sh); the
# output of set-up and build goes to build/logs/run-*.log, named when its
# step fails; each session's output is shown as it happens, every line
# tagged with the program that printed it.  QV_JOBS sets the build's
# parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

jobs=$(step_jobs) || exit 2
logs=build/logs
step_logged "setup: Debian packages and libsodium for Windows" "$logs/run-setup.log" bash scripts/setup.sh
step_logged "configure: preset linux" "$logs/run-configure.log" cmake --preset linux
# The agent module, the second client build and the packaging tool are what
# module updates install.
step_logged "build: client, reference programs, agent module and qvpack ($jobs jobs)" "$logs/run-build.log" \
  cmake --build --preset linux -j "$jobs" --target qvcl qvcl_next qvag qvpack qvhost-ref qvserver-ref qvmaster-ref
bin="$PWD/build/linux/bin"

if [ "${1:-}" = "--interactive" ]; then
  shift
  game="${QV_GAME_DIR:-$PWD/build/game}"
  mkdir -p "$game"
  # The host leaves client_dir empty, so the switch table is read from the
  # game directory.  A first start enables the client; afterwards the
  # player's own choice stands.
  [ -f "$game/qvclgame.cfg" ] || printf 'cl_quorvane 1\r\n' >"$game/qvclgame.cfg"
  cd "$game"
  exec "$bin/qvhost-ref" --lib "$bin/libqvcl.so" --home "$game" "$@"
fi

step_shown "session: the scripted session between the reference server and host" \
  bash tests/e2e/session.sh --server "$bin/qvserver-ref" --host "$bin/qvhost-ref" --lib "$bin/libqvcl.so" --show
# A client configured without release keys checks MD5 digests only.
md5_only=()
grep -q '^QV_RELEASE_PUBLIC_KEYS:STRING=$' build/linux/CMakeCache.txt && md5_only=(--md5-only)
step_shown "session: module updates from the reference master and the web update page" \
  bash tests/e2e/modules.sh --server "$bin/qvserver-ref" --host "$bin/qvhost-ref" --lib "$bin/libqvcl.so" \
  --master "$bin/qvmaster-ref" --qvpack "$bin/qvpack" --key tools/qvpack/fixtures/reference-release.key \
  ${md5_only[@]+"${md5_only[@]}"} --show
signing=(--key tools/qvpack/fixtures/reference-release.key)
[ ${#md5_only[@]} -eq 0 ] || signing=()
agent_version=$(sed -n 's/^QV_AGENT_VERSION:STRING=//p' build/linux/CMakeCache.txt)
next_version=$(sed -n 's/^QV_NEXT_CLIENT_VERSION:STRING=//p' build/linux/CMakeCache.txt)
step_shown "session: the update cycle (agent module installed, next client staged)" \
  bash tests/e2e/update.sh --server "$bin/qvserver-ref" --host "$bin/qvhost-ref" --lib "$bin/libqvcl.so" \
  --master "$bin/qvmaster-ref" --qvpack "$bin/qvpack" --agent "$bin/agent/qvag.dll" --agent-version "$agent_version" \
  --next "$bin/next/libqvcl.so" --next-version "$next_version" \
  ${signing[@]+"${signing[@]}"} --show
echo "run.sh: every step passed in $(steps_total)"
