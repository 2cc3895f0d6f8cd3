#!/usr/bin/env bash
# Starts the program on the simulated arm under Xvfb, photographs the screen
# once the window is drawn and fails when it never is.
#   window_shot.sh <program> <picture.png> [3d]
# With "3d" the picture shows the 3-D tab: once the window is drawn, the
# tab's title is clicked and the page is given time to come up; the run
# fails when the start-up trace shows no working renderer. The web engine is
# told to accept Xvfb's software OpenGL, and the render mode is held at
# "auto" whatever a development run stored before.
set -euo pipefail
program=$1
picture=$2
tab=${3:-}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# The program hosts the 3-D tab: its web engine, run as root, needs the sandbox off.
# shellcheck disable=SC2016
trace=
[ "$tab" = 3d ] && trace=$home/trace.log
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$home QUORVEL1_CAN=sim QT_QPA_PLATFORM=xcb \
  QUORVEL1_BOOT_TRACE=$trace \
  QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--ignore-gpu-blocklist" QUORVEL1_GL=auto \
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$1" > "$3/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    sleep 0.2
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early"; cat "$3/out.txt"; exit 1; }
    import -window root "$2" 2>/dev/null || continue
    # A drawn window has text, frames and widgets: many distinct colours.
    [ "$(identify -format %k "$2")" -gt 50 ] && break
  done
  sleep 1
  if [ "$4" = 3d ]; then
    # The tab bar sits below the menu bar; the second title starts after the first.
    xdotool mousemove 150 42 click 1
    for _ in $(seq 1 150); do grep -aq "renderer: " "$3/out.txt" && break; sleep 0.2; done
    sleep 1
    grep -a "viz: \|renderer: " "$3/out.txt" || true
    grep -aq "renderer: " "$3/out.txt" || { echo "the 3-D page reported no working renderer"; kill "$pid"; exit 1; }
  fi
  import -window root "$2"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
' _ "$program" "$picture" "$home" "$tab"

colours=$(identify -format %k "$picture")
echo "window picture: $picture ($colours colours)"
[ "$colours" -gt 50 ]
