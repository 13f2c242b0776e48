#!/usr/bin/env bash
# "aerotile mosaic --format cog" beside the plain tiled GeoTIFF of the same mosaic (same box,
# level, DEFLATE level and block size), on photo-like tiles (bench/photo_tiles.py) over
# loopback, in interleaved rounds: GeoTIFF, then COG, then the COG at ZSTD and GeoTIFF at ZSTD.
# Each round's ratio is the COG's wall time over the GeoTIFF's; the figures are medians of the
# rounds (wall time and peak resident memory from /usr/bin/time -v, CPU = user + system).
# The COG's phases after the tiles (its last overview blocks, writing the file) are timed from
# the tool's progress lines in one more run. Every COG is checked by GDAL's validator.
#
#   bench/cog_vs_gtiff.sh [path/to/aerotile] [rounds] [level]
#
# Level 12 (the default) is 4096 tiles, 16384 x 16384 pixels; level 10 is 256 tiles. The
# clients run on CLIENT_CPUS (default 0-7), the servers on SERVER_CPUS (default 8-11).
set -euo pipefail

tool=${1:-build/rel/bin/aerotile}
rounds=${2:-5}
level=${3:-12}
client_cpus=${CLIENT_CPUS:-0-7}
server_cpus=${SERVER_CPUS:-8-11}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/photo_servers.sh"
. "$here/measure.sh"
root=$photo_root
bbox=0,47.989921667414166,5.625,51.618016548773696
echo "photo-like tiles: $root; level $level; clients on CPUs $client_cpus, servers on $server_cpus"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

run() {  # name format [options...]
  local name=$1 format=$2
  shift 2
  measure "$tool" --root "$root" --key bench mosaic --bbox "$bbox" --level "$level" --jobs 8 \
    --max-tiles 4096 --quiet --format "$format" -o "$work/$name.tif" "$@"
}

run gtiff gtiff > /dev/null  # every tile fetched once before the timed runs
for c in deflate zstd; do
  : > "$work/gtiff-$c.txt"
  : > "$work/cog-$c.txt"
  : > "$work/ratio-$c.txt"
done
for _ in $(seq "$rounds"); do
  for c in deflate zstd; do
    g=$(run "gtiff-$c" gtiff --compress "$c")
    k=$(run "cog-$c" cog --compress "$c")
    echo "$g" >> "$work/gtiff-$c.txt"
    echo "$k" >> "$work/cog-$c.txt"
    echo "${k%% *} / ${g%% *}" | bc -l >> "$work/ratio-$c.txt"
  done
done
echo "Median of $rounds interleaved rounds (load average after: $(cut -d' ' -f1-3 /proc/loadavg)):"
for c in deflate zstd; do
  printf '  %-8s GeoTIFF %6.2f s %5d MB %6.2f s CPU %5d MB file   COG %6.2f s %5d MB %6.2f s CPU %5d MB file   COG/GeoTIFF %4.2fx (rounds: %s)\n' \
    "$c" "$(field "$work/gtiff-$c.txt" 1)" $(($(field "$work/gtiff-$c.txt" 2 | cut -d. -f1) / 1024)) \
    "$(field "$work/gtiff-$c.txt" 3)" $(($(stat -c %s "$work/gtiff-$c.tif") >> 20)) \
    "$(field "$work/cog-$c.txt" 1)" $(($(field "$work/cog-$c.txt" 2 | cut -d. -f1) / 1024)) \
    "$(field "$work/cog-$c.txt" 3)" $(($(stat -c %s "$work/cog-$c.tif") >> 20)) \
    "$(median < "$work/ratio-$c.txt")" "$(xargs printf '%.2f ' < "$work/ratio-$c.txt")"
  /usr/bin/python3 -m osgeo_utils.samples.validate_cloud_optimized_geotiff --full-check=yes \
    "$work/cog-$c.tif" > "$work/valid.txt" || true
  sed -n 1p "$work/valid.txt" | sed "s|$work/||; s/^/    /"
done

# The phases of one COG run, from the tool's progress lines (seconds since the start).
start=$(date +%s.%N)
taskset -c "$client_cpus" "$tool" --root "$root" --key bench mosaic --bbox "$bbox" --level "$level" \
  --jobs 8 --max-tiles 4096 --format cog -o "$work/phases.tif" 2>&1 |
  stdbuf -o0 tr '\r' '\n' | while IFS= read -r line; do
    printf '%.3f %s\n' "$(echo "$(date +%s.%N) - $start" | bc -l)" "$line"
  done > "$work/phases.txt"
tiles=$(grep -m1 ' 100% (' "$work/phases.txt" | cut -d' ' -f1)
overviews=$(grep -m1 'overviews' "$work/phases.txt" | cut -d' ' -f1)
writing=$(grep -m1 'COG' "$work/phases.txt" | cut -d' ' -f1)
done_at=$(grep -m1 '^[0-9.]* Mosaic:' "$work/phases.txt" | cut -d' ' -f1)
printf 'One COG run: tiles (with the overviews built meanwhile) until %.2f s, last overview blocks %.2f s, writing the file %.2f s, done at %.2f s\n' \
  "$tiles" "$(echo "$writing - $overviews" | bc -l)" "$(echo "$done_at - $writing" | bc -l)" "$done_at"
