#!/usr/bin/env bash
# Builds the client and the reference host for 32-bit Linux and starts the
# reference host with the client loaded.  Type commands (qv_Ver, qv_Sleep,
# qv_CvarSrch r_ ...) on standard input; "/complete qv_cv" asks for console
# completion, "/quit" or end of input stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target qvcl qvhost-ref >/dev/null

game="${QV_GAME_DIR:-$PWD/build/game}"
mkdir -p "$game/qv"
# The host leaves client_dir empty, so the switch table is read from the
# game directory.  A first start enables the client; afterwards the
# player's own choice stands.
[ -f "$game/qvclgame.cfg" ] || printf 'cl_quorvane 1\r\n' > "$game/qvclgame.cfg"
cd "$game"
exec "$OLDPWD/build/linux/bin/qvhost-ref" --lib "$OLDPWD/build/linux/bin/libqvcl.so" --home "$game" "$@"
