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

cmake --install "$build" --prefix "$work/installed" > "$work/install.log"
mv "$work/installed" "$work/prefix"
prefix=$work/prefix
test -f "$prefix/include/aerotile/Mosaic.h"

# pkg-config finds the moved prefix from the .pc file's own place.
pc=$(find "$prefix" -name aerotile.pc | head -n 1)
test -n "$pc"
export PKG_CONFIG_PATH="$(dirname "$pc")"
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
c++ -std=c++20 -O1 -o "$work/map_of_a_box_pc" "$source/examples/map_of_a_box.cpp" \
  $(pkg-config --cflags aerotile) $(pkg-config --libs aerotile) -Wl,-rpath,"$libdir"

cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$work/configure.log"
cmake --build "$work/example" > "$work/build.log"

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

AEROTILE_KEY=install-test "$work/example/road_of_a_tile" "$root" | tee "$work/run.txt"
grep -q 'DecodeTile ok, DecodeJPEG ok' "$work/run.txt"

for program in "$work/example/map_of_a_box" "$work/map_of_a_box_pc"; do
  rm -f "$work/paris.tif"
  AEROTILE_KEY=install-test "$program" "$root" "$work/paris.tif" | tee "$work/map.txt"
  grep -q 'wrote .*paris.tif: 358 x 192 pixels at level 11' "$work/map.txt"
  test -s "$work/paris.tif"
  if command -v gdalinfo > /dev/null; then
    gdalinfo "$work/paris.tif" > "$work/gdalinfo.txt"
    grep -q 'Size is 358, 192' "$work/gdalinfo.txt"
    grep -qF 'ID["EPSG",3857]]' "$work/gdalinfo.txt"
  fi
done
