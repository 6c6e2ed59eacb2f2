#!/usr/bin/env bash
# Builds every target (linux, linux-asan, windows) from the presets and runs
# all their tests, then builds the fuzz drivers and smoke-runs each one
# (scripts/fuzz.sh --smoke).  Ends with one summary line per target; exits
# non-zero when any build, test or fuzz run fails.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
jobs=$(nproc 2>/dev/null || echo 2)
status=0
summary=()
mkdir -p build
for preset in linux linux-asan windows; do
  log="build/test-$preset.log"
  echo "== $preset: configure, build, test"
  if cmake --preset "$preset" >"$log" 2>&1 &&
     cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1; then
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee -a "$log"
    rc=${PIPESTATUS[0]}
  else
    tail -n 40 "$log"
    rc=1
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  [ -n "$line" ] || line="build failed"
  summary+=("$preset: $line")
  [ "$rc" -eq 0 ] || status=1
done

echo "== fuzz: build the drivers, run each on its corpus and briefly"
if bash scripts/fuzz.sh --smoke 2>&1 | tee build/test-fuzz.log && [ "${PIPESTATUS[0]}" -eq 0 ]; then
  summary+=("fuzz: every driver ran without a finding")
else
  summary+=("fuzz: FAILED (build/test-fuzz.log)")
  status=1
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
