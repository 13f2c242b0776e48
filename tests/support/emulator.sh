# Sourced by the shell tests: start_emulator TOOL OUTPUT starts "TOOL serve --port 0" in the
# background with what it prints in OUTPUT, sets `server` to its process id (the caller's EXIT
# trap stops it) and `root` to the REST root it printed, waiting 5 s at most for it.
start_emulator() {
  "$1" serve --port 0 > "$2" 2>&1 &
  server=$!
  i=0
  until grep -q 'http://' "$2" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then
      echo "the emulator printed no root" >&2
      cat "$2" >&2
      exit 1
    fi
    sleep 0.05
  done
  root=$(grep -o 'http://[^ ]*/REST/' "$2" | head -n 1)
}
