#!/usr/bin/env bash
# Time from program start to the window's first paint, and the resident
# memory then, over ten starts under Xvfb; the start-up trace's time stamps
# give both. Runs the program as it is before its first Start.
#   first_paint.sh [program]   (default: build-release/bin/quorvel1_shell)
set -euo pipefail
program=${1:-build-release/bin/quorvel1_shell}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 10); do
  # shellcheck disable=SC2016
  HOME=$work QUORVEL1_BOOT_TRACE="$work/trace$i.log" xvfb-run -a bash -c '
    "$1" 2> "$2" > /dev/null &
    pid=$!
    for _ in $(seq 1 200); do grep -q "RSS" "$2" 2>/dev/null && break; sleep 0.05; done
    kill "$pid"; wait "$pid" 2>/dev/null || true
  ' _ "$program" "$work/err$i.txt"
  paint=$(awk '/FIRST PAINT/ {print $1; exit}' "$work/err$i.txt")
  rss=$(awk '/RSS/ {print $3; exit}' "$work/err$i.txt")
  echo "start $i: first paint ${paint:-none} s, RSS ${rss:-?} KiB"
  echo "$paint $rss" >> "$work/all.txt"
done
sort -n "$work/all.txt" | awk '{p[NR]=$1; r[NR]=$2} END {m=int((NR+1)/2); printf "median first paint %.3f s, RSS at first paint %d KiB (median of %d)\n", p[m], r[m], NR}'
