#!/usr/bin/env bash
# Builds every target (linux, linux-asan, windows, and the stripped release
# libraries of linux-release and windows-release) from the presets and runs
# all their tests, then builds the fuzz drivers and smoke-runs each one
# (scripts/fuzz.sh --smoke).  Each step is one line with its elapsed time
# (scripts/steps.sh); the output of each goes to build/logs/test-*.log, named
# with its last lines when the step fails.  Ends with one summary line per
# target; exits non-zero when any build, test or fuzz run fails.  A Windows
# test whose Wine process died of a signal (Wine breaking down, not the
# program failing) is run once more on its own, and the summary says so.
#
# The Linux presets and the fuzz smoke run in one lane, the Windows presets
# (under Wine) in another beside it: most of a preset's test time is spent
# in sessions that wait on each other, not on the processors, so the two
# lanes share the machine well.  Each line then comes when its step ends.
#
# QV_JOBS sets the parallelism of the builds and test runs of each lane
# (default: every core; the fuzz smoke runs at most four drivers at a time).
# Below 4 the lanes run one after the other.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

jobs=$(step_jobs) || exit 2
logs=build/logs
step_logged "setup: Debian packages and libsodium for Windows" "$logs/test-setup.log" bash scripts/setup.sh || exit 1

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
summaries=$logs/summary
rm -rf "$summaries"
mkdir -p "$summaries"

# failed_tests LOG: ctest's list of failed tests in LOG, one
# "NUMBER - NAME (STATUS)" line each.
failed_tests() {
  awk '/The following tests FAILED:/ { list = 1; next }
       list && /^[[:space:]]*[0-9]+ - / { sub(/^[[:space:]]+/, ""); print; next }
       list { list = 0 }' "$1"
}

# test_output BUILD_DIR NAME: the last lines of what the named test printed
# in the last run of that build directory.
test_output() {
  awk -v name="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " { mine = (substr($0, index($0, ": ") + 2) == name); out = 0; next }
    mine && /^<end of output>$/ { out = 0; next }
    mine && out { print }
    mine && /^Output:$/ { getline; out = 1 }' "$1/Testing/Temporary/LastTest.log" 2>/dev/null | tail -n 40
}

# A Windows test program's own fault ends its Wine process with an exit
# status (the exception code); a Wine process that dies of a signal is Wine
# itself breaking down.  rerun_wine_deaths PRESET LOG runs such tests once
# more, one at a time, after printing what each printed before it died; true
# when each of them passed.  Other failures, or more than three deaths in
# one run (something larger is wrong), are left as they are.
rerun_wine_deaths() {
  local preset=$1 log=$2 entry name names=() pattern=""
  local signals='\((SEGFAULT|ILLEGAL|NUMERICAL|BUS error|INTERRUPT|OTHER_FAULT|Child aborted|Subprocess aborted)\)$'
  mapfile -t entries < <(failed_tests "$log")
  [ "${#entries[@]}" -ge 1 ] && [ "${#entries[@]}" -le 3 ] || return 1
  for entry in "${entries[@]}"; do
    [[ $entry =~ $signals ]] || return 1
    name=${entry#* - }
    name=${name% (*}
    names+=("$name")
    pattern+="${pattern:+|}${name//./\\.}"
  done
  {
    for entry in "${entries[@]}"; do
      name=${entry#* - }
      name=${name% (*}
      printf '%s: the Wine process of %s died of a signal; what the test printed:\n' "$preset" "$entry"
      test_output "build/$preset" "$name" | sed 's/^/    /'
    done
  } | { block=$(cat); printf '%s\n' "$block"; }
  step_logged "$preset: rerun of ${names[*]}" "$logs/test-$preset-rerun.log" \
    ctest --preset "$preset" -j 1 -R "^($pattern)\$" || return 1
  # Each of them ran again and passed (the run brings its fixtures along).
  for name in "${names[@]}"; do
    grep -qE "Test +#[0-9]+: ${name//./\\.} \.+ +Passed" "$logs/test-$preset-rerun.log" || return 1
  done
}

# run_preset PRESET: configure, build and test; its summary line goes to
# $summaries/PRESET.
run_preset() {
  local preset=$1 line rc=0
  local test_log=$logs/test-$preset-test.log
  if ! step_logged "$preset: configure" "$logs/test-$preset-configure.log" cmake --preset "$preset" ||
     ! step_logged "$preset: build ($jobs jobs)" "$logs/test-$preset-build.log" \
         cmake --build --preset "$preset" -j "$jobs"; then
    rc=1
    line="build failed"
  elif step_logged "$preset: test ($jobs at a time)" "$test_log" ctest --preset "$preset" -j "$jobs"; then
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$test_log" | tail -n 1)
  else
    rc=1
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$test_log" | tail -n 1)
    [ -n "$line" ] || line="the tests did not run to their end"
    if [[ $preset == windows* ]] && rerun_wine_deaths "$preset" "$test_log"; then
      rc=0
      line="$line; passed when rerun: $(failed_tests "$test_log" | sed 's/^[0-9]* - //' | paste -sd ',' | sed 's/,/, /g'), whose Wine process had died of a signal"
    fi
  fi
  printf '%s: %s\n' "$preset" "$line" >"$summaries/$preset"
  return $rc
}

run_fuzz() {
  local fuzz_jobs=$((jobs < 4 ? jobs : 4))
  if step_logged "fuzz: build the drivers, run each on its corpus and briefly" "$logs/test-fuzz.log" \
       bash scripts/fuzz.sh --smoke --jobs "$fuzz_jobs"; then
    echo "fuzz: every driver ran without a finding" >"$summaries/fuzz"
  else
    echo "fuzz: FAILED ($logs/test-fuzz.log)" >"$summaries/fuzz"
    return 1
  fi
}

# The Linux lane's few Wine programs (the Windows archive's sample) use a
# Wine prefix of their own: the Windows session test's window needs a prefix
# in which no other program runs beside it.
linux_lane() (
  export WINEPREFIX="$PWD/build/wine-linux-lane"
  rc=0
  for preset in linux linux-asan linux-release; do run_preset "$preset" || rc=1; done
  run_fuzz || rc=1
  exit $rc
)
windows_lane() {
  local rc=0 preset
  for preset in windows windows-release; do run_preset "$preset" || rc=1; done
  return $rc
}

status=0
if [ "$jobs" -ge 4 ]; then
  echo "linux, linux-asan, linux-release and fuzz run beside windows and windows-release"
  export STEPS_WHOLE_LINES=1
  linux_lane &
  linux_pid=$!
  windows_lane &
  windows_pid=$!
  wait "$linux_pid" || status=1
  wait "$windows_pid" || status=1
  unset STEPS_WHOLE_LINES
else
  linux_lane || status=1
  windows_lane || status=1
fi

echo
echo "== summary ($(steps_total))"
for part in linux linux-asan windows linux-release windows-release fuzz; do
  if [ -f "$summaries/$part" ]; then cat "$summaries/$part"; else echo "$part: did not run"; fi
done
exit $status
