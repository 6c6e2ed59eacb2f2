#!/usr/bin/env bash
# Builds the libFuzzer drivers (preset fuzz) and runs them.
#
#   fuzz.sh --smoke               every driver on its seed corpus, then a short
#                                 fixed-seed run of each (the test command's step)
#   fuzz.sh [--time S] [--jobs N] [DRIVER...]
#                                 a longer run: each driver for S seconds
#                                 (default 600), N at a time (default 4, at most 4;
#                                 also the build's parallelism);
#                                 a driver that finds something is started again
#                                 on its corpus until its time is used up
#   fuzz.sh --coverage [DRIVER...]
#                                 the lines and branches of the client that the corpora
#                                 (seeds and inputs found) reach, per driver and together
#                                 (preset fuzz-coverage, llvm-cov)
#
# Drivers: datagrams messages console files dbtext dbpacket updatefile webpage
# master transfers (fuzz/fuzz_NAME.cpp).  Inputs
# found are kept in build/fuzz/corpus/NAME (the seeds in fuzz/corpus/NAME
# stay as they are); logs go to build/fuzz/logs/NAME.log.  A crash, leak,
# sanitizer report or hang leaves its input as build/fuzz/crashes/NAME-*,
# and the script ends non-zero naming the command that replays it:
#   build/fuzz/bin/fuzz_NAME build/fuzz/crashes/NAME-crash-...
set -uo pipefail
cd "$(dirname "$0")/.."

all=(datagrams messages console files dbtext dbpacket updatefile webpage master transfers)
mode=long seconds=600 jobs=4 drivers=()
# Ten drivers, four at a time, well under two minutes on a loaded machine.
smoke_runs=2500
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) mode=smoke; shift ;;
    --coverage) mode=coverage; shift ;;
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) drivers+=("$1"); shift ;;
  esac
done
[ ${#drivers[@]} -gt 0 ] || drivers=("${all[@]}")
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
[ "$jobs" -le 4 ] || jobs=4
for d in "${drivers[@]}"; do
  [ -f "fuzz/fuzz_$d.cpp" ] || { echo "fuzz.sh: no driver $d" >&2; exit 2; }
done

build=build/fuzz
if ! { cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs" >/dev/null; }; then
  echo "fuzz.sh: the fuzz preset did not build" >&2
  cmake --build --preset fuzz -j "$jobs" 2>&1 | tail -n 30
  exit 1
fi
mkdir -p "$build/logs" "$build/crashes"

# Options every run shares: the driver's dictionary, crash files in one
# place, no input over 8 KiB, a hang after 10 s, no allocation over 512 MiB.
common_options() {
  echo "-dict=fuzz/dict/$1.dict -artifact_prefix=$build/crashes/$1- -max_len=8192 -timeout=10" \
       "-rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1"
}

# run_driver NAME OPTIONS...: one run into the driver's log; 0 when it ended
# without a finding.
run_driver() {
  local d=$1; shift
  mkdir -p "$build/corpus/$d"
  # shellcheck disable=SC2046
  "$build/bin/fuzz_$d" $(common_options "$d") "$@" "$build/corpus/$d" "fuzz/corpus/$d" \
    >"$build/logs/$d.log" 2>&1
}

# run_long NAME: runs the driver until its seconds are used up, starting it
# again after a finding; each round's log is kept as NAME.log.N and the
# rounds are added up in NAME.log.  1 when any round found something.
run_long() {
  local d=$1 start=$SECONDS round=0 found=0 left
  : >"$build/logs/$d.all"
  while left=$((seconds - (SECONDS - start))); [ "$left" -gt 5 ] || [ "$round" -eq 0 ]; do
    round=$((round + 1))
    run_driver "$d" -max_total_time="$left" || found=1
    cp "$build/logs/$d.log" "$build/logs/$d.log.$round"
    cat "$build/logs/$d.log" >>"$build/logs/$d.all"
  done
  mv "$build/logs/$d.all" "$build/logs/$d.log"
  return $found
}

# Executions (added up over the rounds of a run), edges and features (the
# last reported) from a finished log.
summary_of() {
  local d=$1 log="$build/logs/$1.log" runs cov ft corp rounds
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | awk '{ n += $1 } END { print n }')
  rounds=$(grep -c 'stat::number_of_executed_units' "$log")
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+')
  ft=$(grep -Eo 'ft: [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+')
  corp=$(grep -Eo 'corp: [0-9]+/[0-9]+[a-zA-Z]+' "$log" | tail -n 1)
  printf '%-10s %10s execs  cov %5s  ft %6s  %s' "$d" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-}"
  [ "${rounds:-0}" -le 1 ] || printf '  (%s rounds)' "$rounds"
  printf '\n'
}

# Waits for the runs started, reports each and names the replay of a finding.
status=0
finish() {
  local i
  for i in "${!pids[@]}"; do
    local d=${names[$i]}
    if wait "${pids[$i]}"; then
      summary_of "$d"
    else
      status=1
      summary_of "$d"
      echo "FINDING in $d (log $build/logs/$d.log):"
      grep -E 'ERROR: |SUMMARY: |runtime error' "$build/logs/$d.log" | sort | uniq -c | head -n 5 | sed 's/^/  /'
      local f
      for f in $(grep -Eo "$build/crashes/$d-[a-z-]+-[0-9a-f]+" "$build/logs/$d.log" | sort -u | head -n 5); do
        echo "  replay: $build/bin/fuzz_$d $f"
      done
    fi
  done
  pids=() names=()
}

pids=() names=()
case "$mode" in
  smoke)
    # Fixed seeds and counts: the same build makes the same run.
    for d in "${drivers[@]}"; do
      run_driver "$d" -seed=1 -runs="$smoke_runs" &
      pids+=($!) names+=("$d")
      [ ${#pids[@]} -lt "$jobs" ] || finish
    done
    finish
    ;;
  long)
    for d in "${drivers[@]}"; do
      run_long "$d" &
      pids+=($!) names+=("$d")
      [ ${#pids[@]} -lt "$jobs" ] || finish
    done
    finish
    ;;
  coverage)
    cov=build/fuzz-coverage
    if ! { cmake --preset fuzz-coverage >/dev/null && cmake --build --preset fuzz-coverage -j 4 >/dev/null; }; then
      echo "fuzz.sh: the fuzz-coverage preset did not build" >&2
      exit 1
    fi
    rm -rf "$cov/profiles" && mkdir -p "$cov/profiles"
    objects=()
    for d in "${drivers[@]}"; do
      mkdir -p "$build/corpus/$d"
      LLVM_PROFILE_FILE="$cov/profiles/$d.profraw" "$cov/bin/fuzz_$d" -runs=0 "$build/corpus/$d" "fuzz/corpus/$d" \
        >"$build/logs/$d.coverage" 2>&1
      llvm-profdata merge -sparse "$cov/profiles/$d.profraw" -o "$cov/profiles/$d.profdata"
      line=$(llvm-cov report "$cov/bin/fuzz_$d" -instr-profile="$cov/profiles/$d.profdata" src/client src/protocol |
             grep '^TOTAL')
      printf '%-10s lines %s\n' "$d" "$(awk '{ print $(NF-5) - $(NF-4) " of " $(NF-5) " (" $(NF-3) "), branches " $(NF-2) - $(NF-1) " of " $(NF-2) " (" $NF ")" }' <<<"$line")"
      objects+=(-object "$cov/bin/fuzz_$d")
    done
    llvm-profdata merge -sparse "$cov"/profiles/*.profdata -o "$cov/profiles/all.profdata"
    llvm-cov report "${objects[@]:1}" -instr-profile="$cov/profiles/all.profdata" src/client src/protocol \
      >"$build/logs/coverage-by-file.txt"
    line=$(grep '^TOTAL' "$build/logs/coverage-by-file.txt")
    printf '%-10s lines %s\n  by file: %s\n' "together" \
      "$(awk '{ print $(NF-5) - $(NF-4) " of " $(NF-5) " (" $(NF-3) "), branches " $(NF-2) - $(NF-1) " of " $(NF-2) " (" $NF ")" }' <<<"$line")" "$build/logs/coverage-by-file.txt"
    ;;
esac
exit $status
