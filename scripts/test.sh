#!/usr/bin/env bash
# Sets up the machine, builds aerotile with warnings as errors and runs the whole test suite.
#   scripts/test.sh             the normal build, in build/test, then the formatting check
#   scripts/test.sh --sanitize  the same under AddressSanitizer + UndefinedBehaviorSanitizer,
#                               in build/sanitize
#   scripts/test.sh --thread    the same under ThreadSanitizer, in build/thread
#   scripts/test.sh --fuzz      the fuzz targets built with clang and libFuzzer under ASan +
#                               UBSan, in build/fuzz, each replaying its corpus and its
#                               regression inputs once (no fuzzing: that is a long run of its own)
#   scripts/test.sh --release   the same as an optimised Release build, in build/release-test
#                               (GCC warns of more in optimised code; warnings are errors here
#                               too)
#   scripts/test.sh --format    only the formatting check: every C++ source of the project
#                               as clang-format 14 formats it with .clang-format
# AEROTILE_JOBS sets the parallel build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Whether the normal run fails on unformatted files (yes) or only lists them (no); --format
# always fails on them.
enforce_format=yes

# Lists the project's C++ files that clang-format would change, and fails if there are any.
check_format() {
  local format=clang-format-14
  command -v "$format" >/dev/null || format=clang-format
  if ! command -v "$format" >/dev/null; then
    echo "format: clang-format is not installed (Debian package clang-format-14)" >&2
    return 1
  fi
  local files
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' '*.c')
  else
    mapfile -t files < <(find . -path ./build -prune -o -type f \
      \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.c' \) -print |
      sed 's|^\./||' | sort)
  fi
  local unformatted=()
  # One run over all files; each difference is reported as "FILE:LINE:COLUMN: error: ...".
  mapfile -t unformatted < <("$format" --dry-run --Werror "${files[@]}" 2>&1 |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  if [ ${#unformatted[@]} -ne 0 ]; then
    echo "format: ${#unformatted[@]} file(s) differ from what $format makes of them:" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "format: fix them with: $format -i ${unformatted[*]}" >&2
    return 1
  fi
  echo "format: ${#files[@]} files checked, all formatted"
}

build=build/test
options=(-DAEROTILE_BUILD_BENCH=ON)
format=yes
ctest_args=()
case "${1:-}" in
  --format)
    check_format
    exit
    ;;
  --sanitize)
    build=build/sanitize
    # The benchmarks are built (and so compile-checked) in the normal build only.
    options=(-DAEROTILE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DAEROTILE_BUILD_BENCH=OFF)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
    format=no
    ;;
  --thread)
    build=build/thread
    # Optimised: ThreadSanitizer sees the same races at -O2 and runs the suite far faster.
    options=(-DAEROTILE_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAEROTILE_BUILD_BENCH=OFF)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
    # The differential decoder comparisons run on one thread, where TSan has nothing to find,
    # and take most of the leg's time under it.
    ctest_args=(-E '^JpegDifferentialTest[.]')
    format=no
    ;;
  --fuzz)
    jobs=${AEROTILE_JOBS:-$(nproc)}
    # Only the library and the fuzz targets: the tests, tools and benchmarks are built by the
    # other legs. Warnings are errors here too, clang's own included.
    CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DAEROTILE_WERROR=ON -DAEROTILE_FUZZ=ON \
      -DAEROTILE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAEROTILE_BUILD_TESTS=OFF \
      -DAEROTILE_BUILD_TOOLS=OFF -DAEROTILE_BUILD_BENCH=OFF >/dev/null
    cmake --build build/fuzz -j "$jobs" --target fuzz_targets
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
    for source in fuzz/*Fuzz.cpp; do
      name=$(basename "$source" .cpp)
      inputs=(fuzz/corpus/"$name")
      [ -d fuzz/regressions/"$name" ] && inputs+=(fuzz/regressions/"$name")
      # -runs=0 runs every input of the folders once and fuzzes nothing.
      log=build/fuzz/"$name".replay.log
      if ! build/fuzz/fuzz/"$name" -runs=0 "${inputs[@]}" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "fuzz: $name fails on an input of ${inputs[*]}" >&2
        exit 1
      fi
      echo "fuzz: $name: $(grep -c . <(find "${inputs[@]}" -type f)) inputs replayed"
    done
    echo "fuzz: every target replayed its corpus and regressions"
    exit
    ;;
  --release)
    build=build/release-test
    # The benchmarks are compile-checked by the normal build.
    options=(-DCMAKE_BUILD_TYPE=Release -DAEROTILE_BUILD_TESTS=ON -DAEROTILE_BUILD_BENCH=OFF)
    format=no
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--sanitize | --thread | --release | --fuzz | --format]" >&2
    exit 2
    ;;
esac
jobs=${AEROTILE_JOBS:-$(nproc)}
cmake -S . -B "$build" -DAEROTILE_WERROR=ON "${options[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_args[@]}"
if [ "$format" = yes ]; then
  if ! check_format; then
    [ "$enforce_format" = yes ] && exit 1
    echo "format: not enforced yet (enforce_format=no in scripts/test.sh)" >&2
  fi
fi
