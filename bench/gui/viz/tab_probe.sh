#!/usr/bin/env bash
# The 3-D tab of the real program under Xvfb, over ten starts: from the
# tab's build ("viz: import done", the library already opened on the preload
# thread) to the page's probe answer ("renderer: ..."), and the preload's own
# time (first paint to "viz: 预热完成"), which opens the library with the web
# engine. The start-up trace's time stamps give all three; the page is the
# source tree's web/ and Chromium is told to accept Xvfb's software OpenGL.
#   tab_probe.sh [program]   (default: build-release/bin/Quorvel1)
set -euo pipefail
program=${1:-build-release/bin/Quorvel1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 10); do
  # shellcheck disable=SC2016
  HOME=$work QUORVEL1_TEST_DATA_DIR=$work/data QUORVEL1_CAN=sim QUORVEL1_GL=auto QTWEBENGINE_DISABLE_SANDBOX=1 \
    QTWEBENGINE_CHROMIUM_FLAGS="--ignore-gpu-blocklist" QUORVEL1_BOOT_TRACE="$work/trace$i.log" \
    xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    "$1" 2> "$2" > /dev/null &
    pid=$!
    for _ in $(seq 1 400); do grep -q "renderer: \|构建失败\|3D 加速不可用" "$2" 2>/dev/null && break; sleep 0.05; done
    kill "$pid"; wait "$pid" 2>/dev/null || true
  ' _ "$program" "$work/err$i.txt"
  t() { awk -v m="$1" 'index($0, m) {print $1; exit}' "$work/err$i.txt"; }
  paint=$(t "FIRST PAINT"); preload=$(t "预热完成"); build=$(t "viz: import done"); built=$(t "viz: constructed")
  probe=$(t "renderer: ")
  if [ -z "$probe" ] || [ -z "$build" ]; then echo "start $i: no probe answer"; continue; fi
  awk -v p="$paint" -v l="$preload" -v b="$build" -v c="$built" -v r="$probe" -v i="$i" 'BEGIN {
    printf "start %d: preload %.0f ms, tab construction %.0f ms, build to probe answer %.0f ms\n", i, (l-p)*1000, (c-b)*1000, (r-b)*1000
    print (r-b)*1000, (l-p)*1000, (c-b)*1000 >> "'"$work"'/all.txt" }'
done
[ -s "$work/all.txt" ] || { echo "no start answered"; exit 1; }
sort -n "$work/all.txt" | awk '{a[NR]=$1} END {m=int((NR+1)/2); printf "median build to probe answer %.0f ms over %d starts (target <= 1500 ms)\n", a[m], NR}'
sort -k2 -n "$work/all.txt" | awk '{a[NR]=$2} END {m=int((NR+1)/2); printf "median preload (library and web engine opened) %.0f ms\n", a[m]}'
