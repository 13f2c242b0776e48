# Sourced by the mosaic benchmarks: starts the emulator and, in front of it, the photo-like tile
# server (photo_tiles.py) on the CPUs $server_cpus, in a temporary folder $work that goes, with
# both servers, when the script ends. Needs $tool, $server_cpus and $here; sets $work,
# $emulator_root and $photo_root.
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

wait_root() {  # file
  for _ in $(seq 200); do
    grep -q 'http://.*/REST/' "$1" 2>/dev/null && break
    sleep 0.05
  done
  grep -o 'http://[^ ]*/REST/' "$1" | head -n 1
}
taskset -c "$server_cpus" "$tool" serve --port 0 > "$work/serve.txt" 2> "$work/serve.err" &
pids+=($!)
emulator_root=$(wait_root "$work/serve.txt")
taskset -c "$server_cpus" /usr/bin/python3 "$here/photo_tiles.py" "$emulator_root" \
  > "$work/photo.txt" 2> "$work/photo.err" &
pids+=($!)
photo_root=$(wait_root "$work/photo.txt")
