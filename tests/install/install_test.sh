#!/bin/sh
# Installs the build into a fresh prefix, builds examples/ against the installed package, and
# runs the example against the emulator on loopback.
#
#   install_test.sh BUILD_DIR SOURCE_DIR AEROTILE_CLI WORK_DIR
set -eu
build=$1
source=$2
cli=$3
work=$4

rm -rf "$work"
mkdir -p "$work"
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi' EXIT

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
test -f "$work/prefix/include/aerotile/TileClient.h"
cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$work/configure.log"
cmake --build "$work/example" > "$work/build.log"

"$cli" serve --port 0 > "$work/serve.txt" &
server=$!
i=0
until grep -q 'http://' "$work/serve.txt" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "the emulator printed no root" >&2
    exit 1
  fi
  sleep 0.05
done
root=$(grep -o 'http://[^ ]*/REST/' "$work/serve.txt" | head -n 1)

AEROTILE_KEY=install-test "$work/example/road_of_a_tile" "$root" | tee "$work/run.txt"
grep -q 'DecodeTile ok, DecodeJPEG ok' "$work/run.txt"
