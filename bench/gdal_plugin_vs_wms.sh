#!/usr/bin/env bash
# gdal_translate of 1024 tiles through the AEROTILE plugin, beside the same gdal_translate
# through GDAL's WMS driver (its VirtualEarth service pointed at the emulator's aerial tile
# template) and beside "aerotile mosaic" of the same tiles: one emulator (photo-like tiles from
# its Earth picture), the same output for all three (a three-band GeoTIFF tiled in 256 x 256
# blocks, DEFLATE, pixel interleaved; the outputs are checked to hold the same pixels), runs
# interleaved (plugin, WMS, mosaic, plugin, ...), wall time and peak resident memory of each run
# from /usr/bin/time -v; medians, and medians of the per-round ratios.
#
# GDAL's WMS driver is run at its best settings, found by one sweep printed first: its
# connections (GDAL_MAX_CONNECTIONS), GDAL's block cache (GDAL_CACHEMAX) and GeoTIFF's
# parallel compression (NUM_THREADS). The plugin runs with the same GDAL_CACHEMAX and
# NUM_THREADS, and its default 8 parallel downloads; the mosaic with --jobs 8.
#
# The floor is gdal_translate itself: the same output, settings and swaths from a source that
# costs next to nothing, an uncompressed tiled GeoTIFF of the same pixels read past GDAL's
# block cache (GTIFF_DIRECT_IO, so that the block cache holds only the output's blocks, as with
# the plugin). No source can make gdal_translate faster or smaller than that. A second set of
# interleaved rounds gives the plugin, WMS and the floor at GDAL's default block cache (5% of
# the memory), where the output's blocks stay in the cache.
#
#   bench/gdal_plugin_vs_wms.sh [build folder] [rounds]
#
# The tiles are columns 512..543, rows 340..371 of level 10 (8192 x 8192 pixels, over western
# Europe). Every tile is fetched once before the timed runs, so the emulator serves all of them
# from its memory and the figures are the clients'. The clients run on cores 0-7, the emulator
# on the others (taskset); CLIENT_CPUS and SERVER_CPUS choose other cores.
set -euo pipefail

build=${1:-build/rel}
rounds=${2:-5}
tool=$build/bin/aerotile
plugins=$build/gdalplugins
[ -x "$tool" ] && [ -f "$plugins/gdal_AEROTILE.so" ] || {
  echo "needs $tool and $plugins/gdal_AEROTILE.so (build with -DAEROTILE_BUILD_GDAL_DRIVER=ON)" >&2
  exit 2
}
work=$(mktemp -d)
server=
. "$(cd "$(dirname "$0")" && pwd)/measure.sh"
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

cores=$(nproc)
client_cpus=${CLIENT_CPUS:-0-$((cores > 8 ? 7 : cores - 1))}
server_cpus=${SERVER_CPUS:-$((cores > 8 ? 8 : 0))-$((cores - 1))}
taskset -c "$server_cpus" "$tool" serve --port 0 > "$work/serve.txt" 2> "$work/serve.err" &
server=$!
for _ in $(seq 100); do
  grep -q 'http://' "$work/serve.txt" 2>/dev/null && break
  sleep 0.05
done
root=$(grep -o 'http://[^ ]*/REST/' "$work/serve.txt" | head -n 1)
echo "emulator: $root (cores $server_cpus; clients on $client_cpus)"
template=$("$tool" --root "$root" --key bench metadata aerial --json |
  grep -o '"imageUrl":"[^"]*"' | sed 's/"imageUrl":"//; s/"$//; s/{subdomain}/t0/; s/{quadkey}/${quadkey}/')
echo "WMS tiles: $template"

level=10
xoff=$((512 * 256))
yoff=$((340 * 256))
size=8192
# TileBounds of the corner tiles.
bbox=0,44.08758502824516,11.25,51.61801654877371
export AEROTILE_KEY=bench GDAL_DRIVER_PATH=$plugins

wms_xml() {  # connections
  cat > "$work/wms-$1.xml" <<XML
<GDAL_WMS>
  <Service name="VirtualEarth">
    <ServerUrl>$template</ServerUrl>
  </Service>
  <DataWindow><TileLevel>$level</TileLevel></DataWindow>
  <MaxConnections>$1</MaxConnections>
</GDAL_WMS>
XML
}

translate() {  # cachemax (MB, or "default") threads source output [options...]
  local cachemax=$1 threads=$2 source=$3 output=$4
  shift 4
  local parallel=() cache=()
  [ "$threads" -gt 1 ] && parallel=(-co "NUM_THREADS=$threads")
  [ "$cachemax" != default ] && cache=(--config GDAL_CACHEMAX "$cachemax")
  measure gdal_translate -q "${cache[@]}" -of GTiff -co TILED=YES \
    -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 -co COMPRESS=DEFLATE -co INTERLEAVE=PIXEL \
    "${parallel[@]}" "$@" "$source" "$output"
}
window=(-srcwin "$xoff" "$yoff" "$size" "$size")
wms_run() {  # connections cachemax threads
  GDAL_MAX_CONNECTIONS=$1 translate "$2" "$3" "$work/wms-$1.xml" "$work/wms.tif" "${window[@]}"
}
plugin_run() {  # cachemax threads
  translate "$1" "$2" "AEROTILE:" "$work/plugin.tif" "${window[@]}" -b 1 -b 2 -b 3 \
    -oo "ROOT=$root" -oo MAXLEVEL=$level -oo CACHE=NO
}
floor_run() {  # cachemax threads
  translate "$1" "$2" "$work/raw.tif" "$work/floor.tif" --config GTIFF_DIRECT_IO YES
}
mosaic_run() {
  measure "$tool" --root "$root" --key bench mosaic --bbox "$bbox" --level "$level" --jobs 8 \
    --max-tiles 4096 --quiet -o "$work/mosaic.tif"
}

mosaic_run > /dev/null  # warms the emulator's tile memory
# The floor's source: the mosaic's pixels, uncompressed (in the page cache once read).
gdal_translate -q -of GTiff -co TILED=YES -co INTERLEAVE=PIXEL "$work/mosaic.tif" "$work/raw.tif"

echo "GDAL WMS sweep (one run each): connections, GDAL_CACHEMAX MB, NUM_THREADS -> s, MB"
best=
best_s=
for connections in 4 8 16 32; do
  wms_xml "$connections"
  for cachemax in 16 64 256 1024; do
    for threads in 1 8; do
      read -r s kb _ < <(wms_run "$connections" "$cachemax" "$threads")
      printf '  %2d %5d %2d -> %6.2f s %5d MB\n' "$connections" "$cachemax" "$threads" "$s" $((kb / 1024))
      if [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc -l)" = 1 ]; then
        best_s=$s
        best="$connections $cachemax $threads"
      fi
    done
  done
done
read -r connections cachemax threads <<< "$best"
echo "best WMS settings: GDAL_MAX_CONNECTIONS=$connections GDAL_CACHEMAX=$cachemax NUM_THREADS=$threads"

: > "$work/p.txt"
: > "$work/w.txt"
: > "$work/m.txt"
: > "$work/f.txt"
: > "$work/ratios.txt"
: > "$work/pd.txt"
: > "$work/wd.txt"
: > "$work/fd.txt"
: > "$work/ratios-default.txt"
ratio() { echo "$1 / $2" | bc -l; }
for _ in $(seq "$rounds"); do
  read -r ps pkb _ < <(plugin_run "$cachemax" "$threads")
  read -r ws wkb _ < <(wms_run "$connections" "$cachemax" "$threads")
  read -r ms mkb _ < <(mosaic_run)
  read -r fs fkb _ < <(floor_run "$cachemax" "$threads")
  echo "$ps $pkb" >> "$work/p.txt"
  echo "$ws $wkb" >> "$work/w.txt"
  echo "$ms $mkb" >> "$work/m.txt"
  echo "$fs $fkb" >> "$work/f.txt"
  echo "$(ratio "$ws" "$ps") $(ratio "$wkb" "$pkb") $(ratio "$ps" "$ms") $(ratio "$ps" "$fs")" \
    "$(ratio "$pkb" "$fkb") $(ratio "$ws" "$fs")" >> "$work/ratios.txt"
  if ! kill -0 "$server" 2>/dev/null; then
    echo "the emulator ended:" >&2; cat "$work/serve.err" >&2; exit 1
  fi
done
for _ in $(seq "$rounds"); do
  read -r ps pkb _ < <(plugin_run default "$threads")
  read -r ws wkb _ < <(wms_run "$connections" default "$threads")
  read -r fs fkb _ < <(floor_run default "$threads")
  echo "$ps $pkb" >> "$work/pd.txt"
  echo "$ws $wkb" >> "$work/wd.txt"
  echo "$fs $fkb" >> "$work/fd.txt"
  echo "$(ratio "$ws" "$ps") $(ratio "$wkb" "$pkb") $(ratio "$pkb" "$fkb")" >> "$work/ratios-default.txt"
done

# The three outputs hold the same pixels.
/usr/bin/python3 - "$work" <<'PY'
import sys
from osgeo import gdal
work = sys.argv[1]
arrays = [gdal.Open(f"{work}/{name}.tif").ReadAsArray() for name in ("plugin", "wms", "mosaic")]
assert (gdal.Open(f"{work}/floor.tif").ReadAsArray() == arrays[2]).all(), "the floor's pixels differ"
assert all(a.shape == (3, 8192, 8192) for a in arrays), [a.shape for a in arrays]
assert (arrays[0] == arrays[2]).all(), "the plugin's and the mosaic's pixels differ"
# GDAL decodes the WMS tiles with libjpeg, aerotile with its own decoder: the same picture but
# for rounding and chroma upsampling.
diff = abs(arrays[0].astype(int) - arrays[1].astype(int))
print(f"outputs: plugin = mosaic (3 x 8192 x 8192); WMS differs by at most {diff.max()} "
      f"(libjpeg's rounding and upsampling), in {(diff > 0).mean() * 100:.1f}% of the samples")
print(f"  mean difference {diff.mean():.3f}")
assert diff.mean() < 1 and diff.max() <= 32, "the WMS output is not the same picture"
PY

col() { cut -d' ' -f"$2" "$work/$1" | median; }
line() {  # label file
  printf '  %-34s %6.2f s  %5d MB peak RSS   runs: %s\n' "$1" "$(col "$2" 1)" \
    $(($(col "$2" 2 | cut -d. -f1) / 1024)) "$(cut -d' ' -f1 "$work/$2" | tr '\n' ' ')"
}
echo "1024 tiles (8192 x 8192, level $level), median of $rounds interleaved rounds," \
  "GDAL_CACHEMAX=$cachemax NUM_THREADS=$threads:"
line "gdal_translate AEROTILE plugin" p.txt
line "gdal_translate WMS (best)" w.txt
line "aerotile mosaic --jobs 8" m.txt
line "gdal_translate floor (raw GeoTIFF)" f.txt
printf '  WMS time / plugin time          %6.2f   (median of per-round ratios)\n' "$(col ratios.txt 1)"
printf '  WMS memory / plugin memory      %6.2f\n' "$(col ratios.txt 2)"
printf '  plugin time / mosaic time       %6.2f\n' "$(col ratios.txt 3)"
printf '  plugin time / floor time        %6.2f   (WMS time / floor time %.2f)\n' "$(col ratios.txt 4)" "$(col ratios.txt 6)"
printf '  plugin memory / floor memory    %6.2f\n' "$(col ratios.txt 5)"
default_cache=$(/usr/bin/python3 -c 'from osgeo import gdal; print(gdal.GetCacheMax() >> 20)')
echo "at GDAL's default block cache ($default_cache MB here), NUM_THREADS=$threads:"
line "gdal_translate AEROTILE plugin" pd.txt
line "gdal_translate WMS" wd.txt
line "gdal_translate floor (raw GeoTIFF)" fd.txt
printf '  WMS time / plugin time          %6.2f\n' "$(col ratios-default.txt 1)"
printf '  WMS memory / plugin memory      %6.2f\n' "$(col ratios-default.txt 2)"
printf '  plugin memory / floor memory    %6.2f\n' "$(col ratios-default.txt 3)"
