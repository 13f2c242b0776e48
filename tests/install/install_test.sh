#!/bin/sh
# Installs the build into a fresh prefix, moves the prefix (the package must not depend on where
# it was installed), builds examples/ against it both with CMake (find_package) and with
# pkg-config, and runs the examples against the installed tool's emulator on loopback: the road
# of a tile, and the map of a box written as a GeoTIFF.
#
#   install_test.sh BUILD_DIR SOURCE_DIR AEROTILE_CLI WORK_DIR
set -eu
build=$1
source=$2
work=$4

rm -rf "$work"
mkdir -p "$work"
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi' EXIT

# The README's host build, as a user runs it: the package in "$HOME/aerotile" (installed
# elsewhere, then moved there: it must not depend on where it was installed), and the README's
# own block of commands, taken from README.md, run from a tree that has the examples. Nothing
# helps the programs find the library but what the package gives them (no LD_LIBRARY_PATH).
unset LD_LIBRARY_PATH
export HOME="$work/home"
mkdir -p "$HOME"
cmake --install "$build" --prefix "$work/installed" > "$work/install.log"
mv "$work/installed" "$HOME/aerotile"
prefix=$HOME/aerotile
test -f "$prefix/include/aerotile/Mosaic.h"

# pkg-config finds the moved prefix from the .pc file's own place.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs aerotile)
echo "pkg-config: $flags"
libdir=$(pkg-config --variable=libdir aerotile)
includedir=$(pkg-config --variable=includedir aerotile)
test -f "$includedir/aerotile/MosaicWriter.h"
test -e "$libdir/libaerotile.so"
# The GDAL driver plugin lies beside the library and finds it from the moved prefix too.
if [ -e "$build/gdalplugins/gdal_AEROTILE.so" ] && command -v gdalinfo > /dev/null; then
  test -f "$libdir/gdalplugins/gdal_AEROTILE.so"
  GDAL_DRIVER_PATH="$libdir/gdalplugins" gdalinfo --formats | grep -q "AEROTILE -raster-"
fi
unset PKG_CONFIG_PATH

# The block uses port 8080; the test takes a free one instead, since other tests and programs
# may hold 8080.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$source/tests/support/readme_example.sh" "$source/README.md" host-programs |
  sed "s/8080/$port/g" > "$work/host-programs.sh"
mkdir -p "$work/tree"
ln -s "$source/examples" "$work/tree/examples"
# A block that fails half way leaves no emulator behind.
(cd "$work/tree" && bash -euc 'trap "kill \$(jobs -p) 2>/dev/null || true" EXIT; . "$0"' \
  "$work/host-programs.sh") > "$work/readme-run.txt" 2>&1 || {
  cat "$work/readme-run.txt" >&2
  echo "the README's block 'host-programs' failed (above); it ran:" >&2
  cat "$work/host-programs.sh" >&2
  exit 1
}
cat "$work/readme-run.txt"
for map in paris paris-pc; do
  grep -q "wrote .*$map.tif: 358 x 192 pixels at level 11" "$work/readme-run.txt"
  test -s "$work/tree/$map.tif"
  if command -v gdalinfo > /dev/null; then
    gdalinfo "$work/tree/$map.tif" > "$work/gdalinfo.txt"
    grep -q 'Size is 358, 192' "$work/gdalinfo.txt"
    grep -qF 'ID["EPSG",3857]]' "$work/gdalinfo.txt"
  fi
done

# The installed tool, with its library found next to it.
"$prefix/bin/aerotile" serve --port 0 > "$work/serve.txt" &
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

AEROTILE_KEY=install-test "$work/tree/build/example/road_of_a_tile" "$root" | tee "$work/run.txt"
grep -q 'DecodeTile ok, DecodeJPEG ok' "$work/run.txt"

