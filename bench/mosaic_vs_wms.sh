#!/usr/bin/env bash
# "aerotile mosaic" beside gdal_translate reading the same pixels through GDAL's WMS driver (its
# VirtualEarth service pointed at the emulator's aerial tile template), from the emulator on
# loopback, with the same output settings: a GeoTIFF tiled in 256 x 256 blocks, DEFLATE, pixel
# interleaved, 8 parallel connections; GDAL also a second time with its parallel compression
# (NUM_THREADS=8, as aerotile compresses by default). Two sizes, runs interleaved (aerotile, GDAL, aerotile,
# ...), wall time and peak resident memory of each run from /usr/bin/time -v.
#
#   bench/mosaic_vs_wms.sh [path/to/aerotile] [runs]
#
# The box is longitudes 0 to 5.625, latitudes 47.989921667414166 to 51.618016548773696 (the
# tile math's TileBounds of the corner tiles): tiles 512..527 x 340..355 of level 10 (256 tiles,
# 4096 x 4096 pixels) and 2048..2111 x 1360..1423 of level 12 (4096 tiles, 16384 x 16384
# pixels). Every tile is fetched once before the timed runs, so the emulator serves all of them
# from its cache and the figures are the clients'.
set -euo pipefail

tool=${1:-build/rel/bin/aerotile}
runs=${2:-3}
work=$(mktemp -d)
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

"$tool" serve --port 0 > "$work/serve.txt" 2> "$work/serve.err" &
server=$!
for _ in $(seq 100); do
  grep -q 'http://' "$work/serve.txt" 2>/dev/null && break
  sleep 0.05
done
root=$(grep -o 'http://[^ ]*/REST/' "$work/serve.txt" | head -n 1)
echo "emulator: $root"
# The aerial template the emulator announces, with its first subdomain, in GDAL's spelling.
template=$("$tool" --root "$root" --key bench metadata aerial --json |
  grep -o '"imageUrl":"[^"]*"' | sed 's/"imageUrl":"//; s/"$//; s/{subdomain}/t0/; s/{quadkey}/${quadkey}/')
echo "tiles: $template"

bbox=0,47.989921667414166,5.625,51.618016548773696
wms_xml() {
  cat > "$work/wms-$1.xml" <<XML
<GDAL_WMS>
  <Service name="VirtualEarth">
    <ServerUrl>$template</ServerUrl>
  </Service>
  <DataWindow><TileLevel>$1</TileLevel></DataWindow>
  <MaxConnections>8</MaxConnections>
</GDAL_WMS>
XML
}
wms_xml 10
wms_xml 12

# One run: wall seconds and peak resident kilobytes, as "S KB".
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" > /dev/null 2> "$work/run.err" || {
    echo "failed: $*" >&2; cat "$work/run.err" >&2; exit 1; }
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$work/time.txt" | awk '{print $NF}' |
    awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rss=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
  echo "$wall $rss"
}
aerotile_run() {  # level
  measure "$tool" --root "$root" --key bench mosaic --bbox "$bbox" --level "$1" --jobs 8 \
    --max-tiles 4096 --quiet -o "$work/aerotile-$1.tif"
}
wms_run() {  # level xoff yoff size [creation options...]
  local level=$1 xoff=$2 yoff=$3 size=$4
  shift 4
  measure gdal_translate -q -of GTiff -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 \
    -co COMPRESS=DEFLATE -co INTERLEAVE=PIXEL -co BIGTIFF=IF_SAFER "$@" \
    -srcwin "$xoff" "$yoff" "$size" "$size" "$work/wms-$level.xml" "$work/wms-$level.tif"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

for run in "10 131072 87040 4096 256" "12 524288 348160 16384 4096"; do
  read -r level xoff yoff size tiles <<< "$run"
  aerotile_run "$level" > /dev/null  # warms the emulator's tile cache
  : > "$work/a.txt"
  : > "$work/w.txt"
  : > "$work/t.txt"
  for _ in $(seq "$runs"); do
    aerotile_run "$level" >> "$work/a.txt"
    wms_run "$level" "$xoff" "$yoff" "$size" >> "$work/w.txt"
    # The same with GDAL's own parallel compression, as aerotile compresses (8 threads).
    wms_run "$level" "$xoff" "$yoff" "$size" -co NUM_THREADS=8 >> "$work/t.txt"
    if ! kill -0 "$server" 2>/dev/null; then
      echo "the emulator ended:" >&2; cat "$work/serve.err" >&2; exit 1
    fi
  done
  a_s=$(cut -d' ' -f1 "$work/a.txt" | median)
  w_s=$(cut -d' ' -f1 "$work/w.txt" | median)
  a_kb=$(cut -d' ' -f2 "$work/a.txt" | median)
  w_kb=$(cut -d' ' -f2 "$work/w.txt" | median)
  echo "$tiles tiles ($size x $size, level $level), median of $runs:"
  echo "  aerotile mosaic --jobs 8        $(printf '%8.2f' "$a_s") s  $(printf '%6d' $((a_kb / 1024))) MB peak RSS   runs: $(cut -d' ' -f1 "$work/a.txt" | tr '\n' ' ')"
  echo "  gdal_translate (WMS, 8 conn.)   $(printf '%8.2f' "$w_s") s  $(printf '%6d' $((w_kb / 1024))) MB peak RSS   runs: $(cut -d' ' -f1 "$work/w.txt" | tr '\n' ' ')"
  t_s=$(cut -d' ' -f1 "$work/t.txt" | median)
  t_kb=$(cut -d' ' -f2 "$work/t.txt" | median)
  echo "  gdal_translate, NUM_THREADS=8   $(printf '%8.2f' "$t_s") s  $(printf '%6d' $((t_kb / 1024))) MB peak RSS   runs: $(cut -d' ' -f1 "$work/t.txt" | tr '\n' ' ')"
  echo "  ratio (GDAL / aerotile)         $(echo "$w_s / $a_s" | bc -l | xargs printf '%8.2f')   with NUM_THREADS=8: $(echo "$t_s / $a_s" | bc -l | xargs printf '%.2f')"
  gdalinfo "$work/aerotile-$level.tif" | grep -E '^(Size|Origin|Pixel Size)|COMPRESSION|Block=' | head -5 | sed 's/^/    aerotile: /'
  gdalinfo "$work/wms-$level.tif" | grep -E '^(Size|Origin|Pixel Size)|COMPRESSION|Block=' | head -5 | sed 's/^/    wms:      /'
  rm -f "$work"/*.tif
done
