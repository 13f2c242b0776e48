#!/usr/bin/env bash
# A 256-tile mosaic (16 x 16 tiles at level 10, 4096 x 4096 pixels, uncompressed GeoTIFF) from
# the emulator on loopback: "aerotile mosaic" with --jobs 1 and --jobs 8, beside gdal_translate
# reading the same pixels through GDAL's WMS driver (its VirtualEarth service pointed at the
# emulator's aerial tile template, 8 connections), all in one run.
#
#   bench/mosaic_vs_wms.sh [path/to/aerotile] [runs]
#
# The box is tiles x 512..527, y 340..355 of level 10: longitudes 0 to 5.625, latitudes
# 47.989921667414166 to 51.618016548773696 (the tile math's TileBounds of the corner tiles),
# global pixels 131072..135168 by 87040..91136. Every tile is fetched once before the timed
# runs, so the emulator serves all of them from its cache and the figures are the clients'.
set -euo pipefail

tool=${1:-build/bin/aerotile}
runs=${2:-3}
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

"$tool" serve --port 0 > "$work/serve.txt" 2> "$work/serve.err" &
server=$!
for _ in $(seq 100); do
  grep -q 'http://' "$work/serve.txt" 2>/dev/null && break
  sleep 0.05
done
root=$(grep -o 'http://[^ ]*/REST/' "$work/serve.txt" | head -n 1)
origin=${root%/REST/}
echo "emulator: $root"

bbox=0,47.989921667414166,5.625,51.618016548773696
cat > "$work/wms.xml" <<EOF
<GDAL_WMS>
  <Service name="VirtualEarth">
    <ServerUrl>$origin/tiles/t0/a\${quadkey}.jpeg?g=14226</ServerUrl>
  </Service>
  <DataWindow><TileLevel>10</TileLevel></DataWindow>
  <MaxConnections>8</MaxConnections>
</GDAL_WMS>
EOF

mosaic() {
  "$tool" --root "$root" --key bench mosaic --bbox "$bbox" --level 10 --jobs "$1" --quiet \
    -o "$work/aerotile-$1.tif" > /dev/null
}
wms() {
  gdal_translate -q -of GTiff -srcwin 131072 87040 4096 4096 "$work/wms.xml" "$work/wms.tif"
}
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

mosaic 8  # warms the emulator's tile cache

printf '%-34s' "run"; for r in $(seq "$runs"); do printf '%10s' "#$r"; done; echo
for name in "aerotile mosaic --jobs 1" "aerotile mosaic --jobs 8" "gdal_translate (WMS, 8 conn.)"; do
  printf '%-34s' "$name"
  for _ in $(seq "$runs"); do
    case $name in
      *"--jobs 1"*) t=$(seconds mosaic 1) ;;
      *"--jobs 8"*) t=$(seconds mosaic 8) ;;
      *) t=$(seconds wms) ;;
    esac
    printf '%9.3fs' "$t"
    if ! kill -0 "$server" 2>/dev/null; then
      echo; echo "the emulator ended:" >&2; cat "$work/serve.err" >&2; exit 1
    fi
  done
  echo
done

gdalinfo "$work/aerotile-8.tif" | grep -E '^(Size|Origin|Pixel Size)'
gdalinfo "$work/wms.tif" | grep -E '^(Size|Origin|Pixel Size)'
