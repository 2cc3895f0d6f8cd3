#!/usr/bin/env bash
# Time from program start to the window's first paint, and the resident
# memory then, over ten starts under Xvfb; the start-up trace's time stamps
# give both. Runs the program people start, on the simulated arm, as it is
# before its first Start, without an update check, with the render mode
# held at "auto" whatever a development run stored and with its data in a
# temporary folder.
#   first_paint.sh [program]   (default: build-release/bin/Quorvel1)
set -euo pipefail
program=${1:-build-release/bin/Quorvel1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUORVEL1_CAN=sim QUORVEL1_NO_UPDATE_CHECK=1 QUORVEL1_GL=auto
# The 3-D tab comes up after the first paint; its web engine, run as root,
# needs the sandbox off.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
for i in $(seq 1 10); do
  # shellcheck disable=SC2016
  HOME=$work QUORVEL1_TEST_DATA_DIR=$work/data QUORVEL1_BOOT_TRACE="$work/trace$i.log" xvfb-run -a bash -c '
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
# Each column's own median.
paint=$(awk '{print $1}' "$work/all.txt" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
rss=$(awk '{print $2}' "$work/all.txt" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
printf "median first paint %.3f s, RSS at first paint %d KiB (medians of %d starts)\n" "$paint" "$rss" "$(wc -l < "$work/all.txt")"
