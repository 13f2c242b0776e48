#!/usr/bin/env bash
# "aerotile mosaic" beside gdal_translate reading the same pixels through GDAL's WMS driver (its
# VirtualEarth service pointed at the tile template the service announces), on loopback, with
# the same output settings: a GeoTIFF tiled in 256 x 256 blocks, pixel interleaved, DEFLATE at
# GDAL's default level (6, aerotile's too), 8 connections each.
#
#   bench/mosaic_vs_wms.sh [path/to/aerotile] [rounds]
#
# Two tile sets: photo-like tiles (bench/photo_tiles.py: JPEGs of about 12 KB cut from real
# photographs, which compress like real imagery) and the emulator's own detailed tiles.
# GDAL runs at its best settings: NUM_THREADS, GDAL_CACHEMAX and GDAL_MAX_CONNECTIONS are swept
# once on the 256-tile photo mosaic, the sweep is printed, and the fastest setting with 8
# connections is used for every GDAL run after it. Then, per size, rounds of aerotile and GDAL
# one after the other; each round's ratio is GDAL's time over aerotile's, and the figures are
# medians of the rounds (times, peak resident memory from /usr/bin/time -v, ratios).
# The floor: in each DEFLATE round, beside the two clients, MosaicFloorBench (pinned to one of
# the client CPUs) decodes every tile of the mosaic from memory as the mosaic does and
# compresses every block of its file with the same codec and level, on one thread; that time
# over the client cores is the floor, below which no mosaic on those cores can end. "x floor"
# is the median of the rounds' aerotile wall / floor; "cpu/cores" is aerotile's CPU time
# (user + system, from /usr/bin/time) over the cores, which shows how much of the gap is work
# beyond decoding and compressing and how much is idle cores. What a run costs whatever its
# size (the process, its libraries, the metadata requests, the file's creation and commit) is
# measured once as the median of 7 runs of a one-tile mosaic and printed; "x floor past start"
# is (wall - that) / floor, the ratio of the part that grows with the tiles. Once per tile set
# the bench also
# measures how fast the server hands out the tiles to 8 connections (undecoded), against the
# rate at which the floor consumes them: a server slower than that would hold both clients.
# Each output file is removed before each run, outside the timing, for both clients alike (a
# run writes a new file, as a first run does; replacing a file of hundreds of MB adds the file
# system's flush and truncation of the old one to whichever client replaces it).
# The JPEG line compares `mosaic --whole-tiles --compress jpeg` (the service's JPEG bytes
# stored as blocks) with gdal_translate -co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR at quality 85.
#
# The clients run on CLIENT_CPUS (default 0-7), the servers on SERVER_CPUS (default 8-11);
# the floor runs on FLOOR_CPU (default: the first of CLIENT_CPUS).
# The box is longitudes 0 to 5.625, latitudes 47.989921667414166 to 51.618016548773696:
# tiles 512..527 x 340..355 of level 10 (256 tiles, 4096 x 4096 pixels) and 2048..2111 x
# 1360..1423 of level 12 (4096 tiles, 16384 x 16384 pixels). Every tile is fetched once
# before the timed runs.
set -euo pipefail

tool=${1:-build/rel/bin/aerotile}
rounds=${2:-5}
client_cpus=${CLIENT_CPUS:-0-7}
server_cpus=${SERVER_CPUS:-8-11}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/photo_servers.sh"
. "$here/measure.sh"
echo "emulator: $emulator_root"
echo "photo-like tiles: $photo_root ($(grep '^tiles:' "$work/photo.txt" | sed 's/^tiles: //'))"
echo "clients on CPUs $client_cpus, servers on CPUs $server_cpus"
cores=$(taskset -c "$client_cpus" nproc)
floor_cpu=${FLOOR_CPU:-$(taskset -c "$client_cpus" sh -c 'grep Cpus_allowed_list /proc/self/status' | awk '{print $2}' | cut -d, -f1 | cut -d- -f1)}
floor_bench=${FLOOR_BENCH:-$(dirname "$(dirname "$tool")")/bench/MosaicFloorBench}
[ -x "$floor_bench" ] || { echo "no $floor_bench: build with -DAEROTILE_BUILD_BENCH=ON" >&2; exit 1; }

bbox=0,47.989921667414166,5.625,51.618016548773696
# The aerial template a root announces, with its first subdomain, in GDAL's spelling.
template() {
  "$tool" --root "$1" --key bench metadata aerial --json |
    grep -o '"imageUrl":"[^"]*"' | sed 's/"imageUrl":"//; s/"$//; s/{subdomain}/t0/; s/{quadkey}/${quadkey}/'
}
wms_xml() {  # name root level
  cat > "$work/wms-$1-$3.xml" <<XML
<GDAL_WMS>
  <Service name="VirtualEarth">
    <ServerUrl>$(template "$2")</ServerUrl>
  </Service>
  <DataWindow><TileLevel>$3</TileLevel></DataWindow>
</GDAL_WMS>
XML
}
for level in 10 12; do
  wms_xml photo "$photo_root" "$level"
  wms_xml emulator "$emulator_root" "$level"
done

aerotile_run() {  # root level [options...]
  local root=$1 level=$2
  shift 2
  rm -f "$work/aerotile.tif"
  measure "$tool" --root "$root" --key bench mosaic --bbox "$bbox" --level "$level" --jobs 8 \
    --max-tiles 4096 --quiet -o "$work/aerotile.tif" "$@"
}
# GDAL's settings: "NUM_THREADS CACHEMAX_MB CONNECTIONS".
wms_run() {  # set level settings [creation options...]
  local set=$1 level=$2 settings=$3
  shift 3
  local threads cache connections size offset
  read -r threads cache connections <<< "$settings"
  size=$((4096 << (level - 10)))
  rm -f "$work/wms.tif"
  measure gdal_translate -q -of GTiff -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 \
    -co INTERLEAVE=PIXEL -co BIGTIFF=IF_SAFER -co NUM_THREADS="$threads" \
    --config GDAL_CACHEMAX "$cache" --config GDAL_MAX_CONNECTIONS "$connections" "$@" \
    -srcwin $(((512 << (level - 10)) * 256)) $(((340 << (level - 10)) * 256)) "$size" "$size" \
    "$work/wms-$set-$level.xml" "$work/wms.tif"
}

for level in 10 12; do
  aerotile_run "$photo_root" "$level" > /dev/null
  aerotile_run "$emulator_root" "$level" > /dev/null
done

echo
echo "GDAL sweep: 256 photo-like tiles (level 10), DEFLATE, median of 3 runs each"
best=""
best_s=""
: > "$work/sweep.txt"
for connections in 8 4 16; do
  for threads in 1 4 8 ALL_CPUS; do
    for cache in 16 64 256; do
      if [ "$connections" != 8 ] && [ "$threads $cache" != "${best% *}" ]; then
        continue
      fi
      : > "$work/s.txt"
      for _ in 1 2 3; do
        wms_run photo 10 "$threads $cache $connections" -co COMPRESS=DEFLATE >> "$work/s.txt"
      done
      s=$(field "$work/s.txt" 1)
      kb=$(field "$work/s.txt" 2)
      printf '  NUM_THREADS=%-8s GDAL_CACHEMAX=%-4s GDAL_MAX_CONNECTIONS=%-3s %6.2f s %5d MB\n' \
        "$threads" "$cache" "$connections" "$s" $((${kb%.*} / 1024))
      if [ "$connections" = 8 ] && { [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc -l)" = 1 ]; }; then
        best="$threads $cache $connections"
        best_s=$s
      fi
    done
  done
done
read -r bt bc bn <<< "$best"
echo "GDAL's best with 8 connections: NUM_THREADS=$bt GDAL_CACHEMAX=$bc GDAL_MAX_CONNECTIONS=$bn"

# The floor of a DEFLATE mosaic of a root at a level, in seconds.
floor_run() {  # root level
  taskset -c "$floor_cpu" "$floor_bench" "$1" "$bbox" "$2" --compress deflate --cores "$cores" \
    --rounds 1 | awk '$1 == "floor" { print $2 }'
}

compare() {  # label set root level aerotile-options... -- gdal-creation-options...
  local label=$1 set=$2 root=$3 level=$4
  shift 4
  local a_options=() w_options=()
  while [ "$1" != "--" ]; do a_options+=("$1"); shift; done
  shift
  w_options=("$@")
  # The floor only for a mosaic that decodes and compresses (DEFLATE).
  local with_floor=1
  case " ${a_options[*]} " in *" --compress "*) with_floor=0 ;; esac
  : > "$work/a.txt"
  : > "$work/w.txt"
  : > "$work/r.txt"
  : > "$work/f.txt"
  : > "$work/af.txt"
  : > "$work/as.txt"
  for _ in $(seq "$rounds"); do
    if [ "$with_floor" = 1 ]; then
      f=$(floor_run "$root" "$level")
    fi
    a=$(aerotile_run "$root" "$level" "${a_options[@]}")
    w=$(wms_run "$set" "$level" "$best" "${w_options[@]}")
    echo "$a" >> "$work/a.txt"
    echo "$w" >> "$work/w.txt"
    echo "${w%% *} / ${a%% *}" | bc -l >> "$work/r.txt"
    if [ "$with_floor" = 1 ]; then
      echo "$f" >> "$work/f.txt"
      echo "${a%% *} / $f" | bc -l >> "$work/af.txt"
      echo "(${a%% *} - $fixed) / $f" | bc -l >> "$work/as.txt"
    fi
  done
  local a_s a_kb a_cpu w_s w_kb ratio floor_text=""
  a_s=$(field "$work/a.txt" 1)
  a_kb=$(field "$work/a.txt" 2)
  a_cpu=$(field "$work/a.txt" 3)
  w_s=$(field "$work/w.txt" 1)
  w_kb=$(field "$work/w.txt" 2)
  ratio=$(median < "$work/r.txt")
  if [ "$with_floor" = 1 ]; then
    floor_text=$(printf 'floor %5.2f s: %4.2fx (rounds %s), %4.2fx floor past start, cpu/cores %5.2f s' \
      "$(median < "$work/f.txt")" "$(median < "$work/af.txt")" \
      "$(xargs printf '%.2f ' < "$work/af.txt" | sed 's/ $//')" "$(median < "$work/as.txt")" \
      "$(echo "$a_cpu / $cores" | bc -l)")
  else
    floor_text=$(printf 'cpu/cores %5.2f s' "$(echo "$a_cpu / $cores" | bc -l)")
  fi
  printf '%-40s aerotile %6.2f s %4d MB (%s)\n%-40s GDAL     %6.2f s %4d MB   GDAL/aerotile %5.2fx (rounds %s)\n' \
    "$label" "$a_s" $((${a_kb%.*} / 1024)) "$floor_text" "" \
    "$w_s" $((${w_kb%.*} / 1024)) "$ratio" "$(xargs printf '%.2f ' < "$work/r.txt" | sed 's/ $//')"
}

echo
: > "$work/one.txt"
for _ in 1 2 3 4 5 6 7; do
  rm -f "$work/one.tif"
  measure "$tool" --root "$photo_root" --key bench mosaic --bbox 0,51.5,0.01,51.6 --level 12 \
    --quiet -o "$work/one.tif" >> "$work/one.txt"
done
fixed=$(field "$work/one.txt" 1)
echo "A one-tile mosaic (what every run costs): $fixed s, median of 7"

echo
echo "What the servers give 8 connections (4096 tiles, undecoded), against what the floor takes"
for set in photo emulator; do
  root=$photo_root
  [ "$set" = emulator ] && root=$emulator_root
  taskset -c "$client_cpus" "$floor_bench" "$root" "$bbox" 12 --cores "$cores" --rounds 1 \
    --fetch-jobs 8 | grep '^served' | sed "s/^served */  $set: /"
done

echo
echo "Median of $rounds interleaved rounds, $cores client cores; GDAL at NUM_THREADS=$bt GDAL_CACHEMAX=$bc, 8 connections"
for set in photo emulator; do
  root=$photo_root
  [ "$set" = emulator ] && root=$emulator_root
  for level in 10 12; do
    tiles=$((256 << (2 * (level - 10))))
    compare "$set, $tiles tiles, DEFLATE" "$set" "$root" "$level" -- -co COMPRESS=DEFLATE
  done
done
for level in 10 12; do
  tiles=$((256 << (2 * (level - 10))))
  compare "photo, $tiles tiles, JPEG (--whole-tiles)" photo "$photo_root" "$level" \
    --whole-tiles --compress jpeg -- -co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR -co JPEG_QUALITY=85
done
gdalinfo "$work/aerotile.tif" | grep -E '^(Size|Origin|Pixel Size)|COMPRESSION|Block=' | head -5 | sed 's/^/    aerotile: /'
gdalinfo "$work/wms.tif" | grep -E '^(Size|Origin|Pixel Size)|COMPRESSION|Block=' | head -5 | sed 's/^/    wms:      /'
