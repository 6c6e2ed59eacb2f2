#!/usr/bin/env bash
# Builds every target (linux, linux-asan, windows, and the stripped release
# libraries of linux-release and windows-release) from the presets and runs
# all their tests, then builds the fuzz drivers and smoke-runs each one
# (scripts/fuzz.sh --smoke).  Each step is one line with its elapsed time
# (scripts/steps.sh); the output of each goes to build/logs/test-*.log, named
# with its last lines when the step fails.  Ends with one summary line per
# target; exits non-zero when any build, test or fuzz run fails.
#
# QV_JOBS sets the parallelism of the builds and test runs (default: every
# core; the fuzz smoke runs at most four drivers at a time).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

jobs=$(step_jobs) || exit 2
logs=build/logs
step_logged "setup: Debian packages and libsodium for Windows" "$logs/test-setup.log" bash scripts/setup.sh || exit 1

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
status=0
summary=()
for preset in linux linux-asan windows linux-release windows-release; do
  if step_logged "$preset: configure" "$logs/test-$preset-configure.log" cmake --preset "$preset" &&
     step_logged "$preset: build ($jobs jobs)" "$logs/test-$preset-build.log" \
       cmake --build --preset "$preset" -j "$jobs" &&
     step_logged "$preset: test ($jobs at a time)" "$logs/test-$preset-test.log" \
       ctest --preset "$preset" -j "$jobs"; then
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/test-$preset-test.log" | tail -n 1)
  else
    status=1
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/test-$preset-test.log" 2>/dev/null | tail -n 1)
    [ -n "$line" ] || line="build failed"
  fi
  summary+=("$preset: $line")
done

fuzz_jobs=$((jobs < 4 ? jobs : 4))
if step_logged "fuzz: build the drivers, run each on its corpus and briefly" "$logs/test-fuzz.log" \
     bash scripts/fuzz.sh --smoke --jobs "$fuzz_jobs"; then
  summary+=("fuzz: every driver ran without a finding")
else
  summary+=("fuzz: FAILED ($logs/test-fuzz.log)")
  status=1
fi

echo
echo "== summary ($(steps_total))"
printf '%s\n' "${summary[@]}"
exit $status
