#!/bin/sh
# Runs the README's shell examples that need no network, as a new user runs them from the top of
# a clone, taken from README.md itself: the block "service" against the emulator (AEROTILE_ROOT
# points the tool at it; the key is the block's own) and the block "python". The block
# "host-programs" is run by install_test.sh. The others are left out, each for its reason: the
# two scripts are what CI itself runs (.ci/run), the install block builds the whole tree again
# (install_test.sh installs this build instead), and the GDAL block asks the real service.
#
#   readme_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -eu
build=$1
source=$2
work=$3

rm -rf "$work"
mkdir -p "$work/home" "$work/tree/build"
export HOME="$work/home"
unset AEROTILE_KEY AEROTILE_ROOT AEROTILE_SERVICE
# The tree a user has: the sources' examples, and a build where the README expects one.
ln -s "$source/examples" "$work/tree/examples"
ln -s "$build" "$work/tree/build/test"
ln -s "$build" "$work/tree/build/release"

server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi' EXIT
. "$source/tests/support/emulator.sh"
start_emulator "$build/bin/aerotile" "$work/serve.txt"
AEROTILE_ROOT=$root
export AEROTILE_ROOT

for example in service python; do
  "$source/tests/support/readme_example.sh" "$source/README.md" "$example" > "$work/$example.sh"
  (cd "$work/tree" && bash -eu "$work/$example.sh") > "$work/$example.txt" 2>&1 || {
    cat "$work/$example.txt" >&2
    echo "the README's block '$example' failed (above); it ran:" >&2
    cat "$work/$example.sh" >&2
    exit 1
  }
  cat "$work/$example.txt"
done

# What the blocks say they make: the demonstration's images and every "-o FILE".
for file in demo-aerial.png demo-road.png $(sed -n 's/.* -o \([^ ]*\).*/\1/p' "$work/service.sh"); do
  test -s "$work/tree/$file" || { echo "the block 'service' wrote no $file" >&2; exit 1; }
done
test "$(grep -c '^120$' "$work/python.txt")" -eq 2
