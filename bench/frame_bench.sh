#!/usr/bin/env bash
# Runs qv_frame_bench on an X display of its own (Xvfb) for each screen size,
# 1024x768 and 1920x1080 unless sizes are given, with three option sets: the
# default region, the whole screen, and a request far beyond the screen.
#
#   bash bench/frame_bench.sh [build/linux/bin/qv_frame_bench] [WxH ...]
#
# FRAME_BENCH_JOBS sets the jobs per option set (default 20);
# FRAME_BENCH_QUICK=1 makes the brief run of the tests (the default region
# only, fewer idle calls, a small rule batch);
# FRAME_BENCH_RUNNER runs the benchmark under a program, e.g. the idle
# calls' instructions where the kernel counts none for a process:
#   FRAME_BENCH_JOBS=1 FRAME_BENCH_RUNNER="valgrind --tool=callgrind
#     --toggle-collect=qv_bench_idle_ca --callgrind-out-file=/tmp/idle.cg"
set -euo pipefail

bench=${1:-build/linux/bin/qv_frame_bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024x768 1920x1080)
[ -x "$bench" ] || { echo "frame_bench: $bench is not built (cmake --build --preset linux)" >&2; exit 1; }
command -v Xvfb >/dev/null 2>&1 || { echo "frame_bench: needs Xvfb" >&2; exit 77; }  # skipped

work=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

for size in "${sizes[@]}"; do
  w=${size%x*}
  h=${size#*x}
  rm -f "$work/display"
  # Xvfb picks a free display and writes its number once it takes clients.
  Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp 9>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  display=""
  for _ in $(seq 100); do
    display=$(tr -dc '0-9' 2>/dev/null <"$work/display" || true)
    [ -n "$display" ] && break
    sleep 0.05
  done
  [ -n "$display" ] || { echo "frame_bench: Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
  echo "== screen $size"
  # shellcheck disable=SC2086  # the runner is a command line
  options=(--options "640 480 50 50 1")
  if [ "${FRAME_BENCH_QUICK:-0}" = 1 ]; then
    options+=(--quick)
  else
    options+=(--options "$w $h 0 0 1" --options "20000 20000 0 0 1")
  fi
  DISPLAY=":$display" ${FRAME_BENCH_RUNNER:-} "$bench" --dir "$work/client" --jobs "${FRAME_BENCH_JOBS:-20}" \
    "${options[@]}"
  echo
  kill "$xvfb" && wait "$xvfb" 2>/dev/null || true
  xvfb=""
done
