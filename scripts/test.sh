#!/usr/bin/env bash
# Sets up the machine, builds aerotile with warnings as errors and runs the whole test suite.
#   scripts/test.sh             the normal build, in build/test
#   scripts/test.sh --sanitize  the same under AddressSanitizer + UndefinedBehaviorSanitizer,
#                               in build/sanitize
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=build/test
options=(-DAEROTILE_BUILD_BENCH=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build/sanitize
  # The benchmarks are built (and so compile-checked) in the normal build only.
  options=(-DAEROTILE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DAEROTILE_BUILD_BENCH=OFF)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
fi
jobs=$(nproc)
cmake -S . -B "$build" -DAEROTILE_WERROR=ON "${options[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
