#!/usr/bin/env bash
# The tile cache's effect on a repeated 1024-tile mosaic ("aerotile mosaic --cache DIR"): the
# same box (tiles 520..551 x 350..381 of level 10, 8192 x 8192 pixels, a DEFLATE GeoTIFF) from
# local emulators, runs interleaved, wall time and peak resident memory from /usr/bin/time and
# the tile requests each run made from the emulator's request log (serve -v):
#
#   nocache  no --cache
#   cold     --cache into an empty folder (every tile fetched and written)
#   warm     --cache into the folder of an earlier run (every tile fresh)
#   stale    --cache against an emulator that sends max-age=1, a second after the last run
#            (every tile revalidated, every answer 304)
#   nocache-20ms / warm-20ms   the same against an emulator whose tile answers take 20 ms
#
#   bench/tile_cache_mosaic.sh [path/to/aerotile] [rounds]
#
# Every tile is fetched once before the timed runs, so the emulators serve them from memory.
set -euo pipefail

tool=${1:-build/rel/bin/aerotile}
rounds=${2:-5}
work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME ARGS...: an emulator whose REST root lands in $work/NAME.root, its log in NAME.log.
start() {
  local name=$1
  shift
  "$tool" serve --port 0 -v "$@" > "$work/$name.out" 2> "$work/$name.log" &
  servers+=($!)
  for _ in $(seq 100); do
    grep -q 'http://' "$work/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  grep -o 'http://[^ ]*/REST/' "$work/$name.out" | head -n 1 > "$work/$name.root"
}
start plain
start short --tile-max-age 1
start slow --delay-ms 20 --faults-on tiles

bbox=2.8125010,41.5085783,14.0624990,49.3823718
# run LABEL SERVER ARGS...: one mosaic; prints "LABEL seconds user sys maxKB requests 304s".
run() {
  local label=$1 server=$2
  shift 2
  local log="$work/$server.log"
  local before before304 after after304
  before=$(grep -c 'GET /tiles/' "$log" || true)
  before304=$(grep -c '/tiles/.*-> 304' "$log" || true)
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$tool" --root "$(cat "$work/$server.root")" \
    --key k mosaic --bbox="$bbox" --level 10 -q -o "$work/out.tif" "$@" > /dev/null
  sleep 0.2  # the emulator logs a request after answering it
  after=$(grep -c 'GET /tiles/' "$log" || true)
  after304=$(grep -c '/tiles/.*-> 304' "$log" || true)
  echo "$label $(cat "$work/time.txt") $((after - before)) $((after304 - before304))"
}

{
  run prime plain
  run prime slow
  run prime-warm plain --cache "$work/warm"
  run prime-stale short --cache "$work/stale"
  run prime-warm-20ms slow --cache "$work/warm20"
  for _ in $(seq "$rounds"); do
    run nocache plain
    rm -rf "$work/cold"
    run cold plain --cache "$work/cold"
    run warm plain --cache "$work/warm"
    sleep 1.1
    run stale short --cache "$work/stale"
    run nocache-20ms slow
    run warm-20ms slow --cache "$work/warm20"
  done
} > "$work/runs.txt"

# median LABEL COLUMN: the median of that column over the runs of LABEL.
median() {
  awk -v l="$1" -v c="$2" '$1 == l { print $c }' "$work/runs.txt" | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
echo "medians of $rounds interleaved rounds (1024 tiles each):"
printf '%-13s %8s %8s %9s %9s %6s\n' run wall-s user-s rss-MB requests 304s
for label in nocache cold warm stale nocache-20ms warm-20ms; do
  printf '%-13s %8s %8s %9s %9s %6s\n' "$label" "$(median "$label" 2)" "$(median "$label" 3)" \
    "$(($(median "$label" 5) / 1024))" "$(median "$label" 6)" "$(median "$label" 7)"
done
