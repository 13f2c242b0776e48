# Sourced by the benchmark scripts: one timed run of a command on the CPUs $client_cpus, and the
# median of a column of numbers. Needs $work and $client_cpus.

# One run: "wall-seconds peak-KB cpu-seconds" (user + system), from /usr/bin/time -v.
measure() {
  /usr/bin/time -v -o "$work/time.txt" taskset -c "$client_cpus" "$@" > /dev/null 2> "$work/run.err" || {
    echo "failed: $*" >&2; cat "$work/run.err" >&2; exit 1; }
  local wall rss user sys
  wall=$(grep 'Elapsed (wall clock)' "$work/time.txt" | awk '{print $NF}' |
    awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rss=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
  user=$(grep 'User time' "$work/time.txt" | awk '{print $NF}')
  sys=$(grep 'System time' "$work/time.txt" | awk '{print $NF}')
  echo "$wall $rss $(echo "$user + $sys" | bc -l)"
}
# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# field FILE COLUMN: the median of that column of FILE.
field() { cut -d' ' -f"$2" "$1" | median; }
