# scripts/steps.sh -- sourced by run.sh and test.sh: each step of a script
# on one line with its elapsed time.  A build step's output goes to a log
# file under build/logs/, whose path (and last lines) are printed when the
# step fails; a session step shows its output as it happens, between its
# start line and its end line.

steps_started=$SECONDS

# The parallelism of builds and test runs: QV_JOBS, or every core.
step_jobs() {
  local jobs=${QV_JOBS:-}
  [ -n "$jobs" ] || jobs=$(nproc 2>/dev/null || echo 2)
  case "$jobs" in
    '' | *[!0-9]* | 0*)
      echo "QV_JOBS must be a whole number from 1 up, not \"$jobs\"" >&2
      return 1
      ;;
  esac
  printf '%s\n' "$jobs"
}

step_time() {  # seconds
  if [ "$1" -ge 60 ]; then
    printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
  else
    printf '%d s' "$1"
  fi
}

# step_logged NAME LOG COMMAND...: runs COMMAND with its output in LOG;
# "NAME ... ok (12 s)", or FAILED with the last lines and the log's path.
# With STEPS_WHOLE_LINES=1 (steps that run beside each other) the line is
# printed whole when the step ends, so that lines of two steps never mix.
step_logged() {
  local name=$1 log=$2 start=$SECONDS rc=0 whole=${STEPS_WHOLE_LINES:-0}
  shift 2
  mkdir -p "$(dirname "$log")"
  [ "$whole" = 1 ] || printf '%s ... ' "$name"
  "$@" >"$log" 2>&1 || rc=$?
  local head=""
  [ "$whole" = 1 ] && head="$name ... "
  if [ "$rc" -eq 0 ]; then
    printf '%sok (%s)\n' "$head" "$(step_time $((SECONDS - start)))"
    return 0
  fi
  {
    printf '%sFAILED (%s, exit status %d)\n' "$head" "$(step_time $((SECONDS - start)))" "$rc"
    tail -n 30 "$log" | sed 's/^/    /'
    printf '    the whole output is in %s\n' "$(cd "$(dirname "$log")" && pwd)/$(basename "$log")"
  } | if [ "$whole" = 1 ]; then
    # One write for the whole block.
    local block
    block=$(cat)
    printf '%s\n' "$block"
  else
    cat
  fi
  return "$rc"
}

# step_shown NAME COMMAND...: runs COMMAND with its output shown as it
# comes; a line before it, and "NAME: ok (12 s)" or FAILED after it.
step_shown() {
  local name=$1 start=$SECONDS rc=0
  shift
  printf '%s ...\n' "$name"
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    printf '%s: ok (%s)\n' "$name" "$(step_time $((SECONDS - start)))"
  else
    printf '%s: FAILED (%s, exit status %d)\n' "$name" "$(step_time $((SECONDS - start)))" "$rc"
  fi
  return "$rc"
}

# The time since the script began.
steps_total() { step_time $((SECONDS - steps_started)); }
