#!/usr/bin/env bash
# Builds the name resolver with its cache and the platform layer alone for
# x86-64 under ThreadSanitizer and runs the stress test.  Any report of a
# data race fails the test.
# Usage: run_resolver_tsan.sh <source tree> <build directory>
set -euo pipefail
src=$1
out=$2/tsan
mkdir -p "$out"
c=$src/src/client
g++ -std=c++20 -m64 -O1 -g -fsanitize=thread -Wall -Wextra -Werror \
  -I"$src/include" -I"$c" -I"$src/src" -I"$src/tests/support" \
  "$src/tests/tsan/resolver_tsan.cpp" "$c/features/modules/resolver.cpp" \
  "$c/base/record_lists.cpp" "$c/base/util/record_list.cpp" "$c/base/util/memory.cpp" "$c/base/util/fault_injection.cpp" "$c/base/util/text.cpp" \
  "$c/base/util/state_reset.cpp" \
  "$c/base/platform/platform_posix.cpp" "$c/base/platform/platform_common.cpp" \
  -o "$out/resolver_tsan" -pthread
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$out/resolver_tsan"
