#!/usr/bin/env bash
# Starts the program on the simulated arm under Xvfb, photographs the screen
# once the window is drawn and fails when it never is.
#   window_shot.sh <program> <picture.png> [3d|start|close|icon]
# With "3d" the picture shows the 3-D tab: once the window is drawn, the
# tab's title is clicked and the page is given time to come up; the run
# fails when the start-up trace shows no working renderer. With "start" the
# picture shows the control panel after a click on Start: taken once the log
# reports the server started and the first status refresh filled the labels;
# the run fails when the server never starts. With "close" the window is
# closed through File > Exit 1.5 s after a click on Start, while the arm
# homes: the picture shows the panel just before, and the run fails unless
# the process ends without the start going on (no further homing, no
# listening port, no failed CAN write). With "exchange" the start is
# followed by the program named in QUORVEL_PORT_EXCHANGE, given the port
# (a client's short exchange over the control port); the picture shows the
# panel after it, and the window is then closed through File > Exit: the run
# fails unless the exchange passed and the process ended within 1 s of the
# Exit. With "icon" the run fails unless the drawn window carries an icon
# for the window manager (_NET_WM_ICON). The web engine is told to
# accept Xvfb's software OpenGL, the render mode is held at "auto" whatever a
# development run stored before, no update check is made and the program
# keeps its data in a temporary folder, not in the source tree.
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
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$home QUORVEL1_TEST_DATA_DIR=$home/data QUORVEL1_CAN=sim QUORVEL1_NO_UPDATE_CHECK=1 QT_QPA_PLATFORM=xcb \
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
  if [ "$4" = icon ]; then
    # The property holds width, height and the ARGB pixels; a drawn icon
    # has many distinct colours.
    wid=$(timeout 20 xdotool search --sync --onlyvisible --name "Quorvel1" | sed -n 1p)
    icon=$(xprop -id "$wid" -f _NET_WM_ICON 32c _NET_WM_ICON | sed -n "s/^_NET_WM_ICON(CARDINAL) = //p" | tr -d " ")
    size=$(echo "$icon" | cut -d, -f1-2 | tr , x)
    colours=$(echo "$icon" | cut -d, -f3- | tr , "\n" | sort -u | wc -l)
    echo "window icon: ${size:-none}, $colours colours"
    [ -n "$size" ] && [ "$colours" -gt 50 ] || { echo "the window carries no icon"; kill "$pid"; exit 1; }
  fi
  if [ "$4" = 3d ]; then
    # The tab bar sits below the menu bar; the second title starts after the first.
    xdotool mousemove 150 42 click 1
    for _ in $(seq 1 150); do grep -aq "renderer: " "$3/out.txt" && break; sleep 0.2; done
    sleep 1
    grep -a "viz: \|renderer: " "$3/out.txt" || true
    grep -aq "renderer: " "$3/out.txt" || { echo "the 3-D page reported no working renderer"; kill "$pid"; exit 1; }
  fi
  if [ "$4" = start ] || [ "$4" = close ] || [ "$4" = exchange ]; then
    # The clicks wait for the start-up to settle (the 3-D tab built in the
    # background and its page loaded): on a loaded machine a click while
    # the tab is put in place could go astray.
    for _ in $(seq 1 300); do grep -aq "3D 页面初始化完成\|3D page initialised" "$3/out.txt" && break; sleep 0.2; done
    sleep 0.5
    # A port nobody listens on, so parallel runs do not collide.
    port=$((20000 + RANDOM % 30000))
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    # The connection form fills the left three quarters of the window and
    # its rows have fixed heights: the port field lies 170 px below the
    # window'"'"'s top, and Start, the first of the three equal buttons under
    # the form, an eighth of the window'"'"'s width in and 260 px down.
    # A click that lands while the window is still being laid out (the
    # 3-D tab put in place on a loaded machine) can go astray: the port and
    # the click are given again, from the window'"'"'s geometry read anew,
    # until the start has begun. A click on Start while a start is under
    # way does nothing, so a slow start is not started twice.
    began="CAN通信初始化成功\|CAN communication initialized"
    for attempt in 1 2 3 4 5 6; do
      eval "$(timeout 20 xdotool search --sync --onlyvisible --name "Quorvel1" getwindowgeometry --shell | sed -n 1,6p)"
      xdotool mousemove $((X + WIDTH / 3)) $((Y + 170)) click 1 key ctrl+a type "$port"
      xdotool mousemove $((X + WIDTH / 8)) $((Y + 260)) click 1
      for _ in $(seq 1 50); do grep -aq "$began" "$3/out.txt" && break; sleep 0.1; done
      grep -aq "$began" "$3/out.txt" && break
      echo "the click on Start went unanswered (attempt $attempt)"
      # Keys typed before the port field had the focus leave it holding no
      # valid port: the start refuses it with a modal box, which would take
      # every later click. The box is closed (Return on its default button)
      # and the port given again.
      if box=$(xdotool search --onlyvisible --name "^(启动失败|Start Failed)$" 2>/dev/null | sed -n 1p) && [ -n "$box" ]; then
        echo "a start-failed box was up: closed, the port given again"
        xdotool windowfocus --sync "$box" 2>/dev/null || true
        xdotool key Return
        for _ in $(seq 1 20); do xdotool search --onlyvisible --name "^(启动失败|Start Failed)$" >/dev/null 2>&1 || break; sleep 0.1; done
      fi
    done
    grep -aq "$began" "$3/out.txt" || {
      echo "the start never began; the visible windows:"
      xdotool search --onlyvisible --name "" getwindowname %@ 2>/dev/null | awk "{ print }" || true
      cat "$3/out.txt"; import -window root "$2"; kill "$pid"; exit 1; }
    if [ "$4" = close ]; then
      for _ in $(seq 1 100); do grep -aq "执行电机回零校准" "$3/out.txt" && break; sleep 0.1; done
      grep -aq "执行电机回零校准" "$3/out.txt" || {
        echo "homing never began"; cat "$3/out.txt"; import -window root "$2"; kill "$pid"; exit 1; }
      sleep 1.5
      # The picture is taken beside the close, which it must not delay.
      import -window root "$2" &
      shot=$!
      # File is the first title of the menu bar; Up from no entry picks its
      # last one, Exit.
      xdotool mousemove $((X + 20)) $((Y + 10)) click 1
      sleep 0.5
      xdotool key Up Return
      closed=$(date +%s.%N)
      ! grep -aq "所有电机回零成功" "$3/out.txt" || {
        echo "homing had ended before the close was sent: nothing to tell"; cat "$3/out.txt"; kill "$pid"; exit 1; }
      for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      if kill -0 "$pid" 2>/dev/null; then echo "the program is still running 15 s after the close"; kill "$pid"; exit 1; fi
      ended=$(date +%s.%N)
      wait "$shot" || true
      echo "the process ended $(echo "$ended - $closed" | bc) s after the close"
      cat "$3/out.txt"
      ! grep -aq "所有电机回零成功\|服务器启动在\|CAN写入失败" "$3/out.txt" || { echo "the start went on after the close"; exit 1; }
      ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "port $port is open"; exit 1; }
      exit 0
    fi
    for _ in $(seq 1 300); do grep -aq "服务器启动成功\|Server started successfully" "$3/out.txt" && break; sleep 0.2; done
    grep -aq ":$port\b" "$3/out.txt" && grep -aq "服务器启动成功\|Server started successfully" "$3/out.txt" || {
      echo "the server did not start (was Start clicked?)"; cat "$3/out.txt"; import -window root "$2"; kill "$pid"; exit 1; }
    # The first status refresh comes 5 s after the start.
    for _ in $(seq 1 50); do grep -aq "最新角度\|Latest angles" "$3/out.txt" && break; sleep 0.2; done
    sleep 0.5
    if [ "$4" = exchange ]; then
      "$QUORVEL_PORT_EXCHANGE" "$port" || { echo "the exchange over port $port failed"; cat "$3/out.txt"; kill "$pid"; exit 1; }
      grep -aq "紧急停止已激活！" "$3/out.txt" && grep -aq "紧急停止解除，恢复运动。" "$3/out.txt" || {
        echo "the window'"'"'s log shows no stop and release"; cat "$3/out.txt"; kill "$pid"; exit 1; }
      sleep 0.5
      import -window root "$2"
      # File > Exit, as in the close above.
      xdotool mousemove $((X + 20)) $((Y + 10)) click 1
      sleep 0.5
      xdotool key Up Return
      closed=$(date +%s.%N)
      for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
      ended=$(date +%s.%N)
      cat "$3/out.txt"
      kill -0 "$pid" 2>/dev/null && { echo "the program is still running 6 s after File > Exit"; kill "$pid"; exit 1; }
      took=$(echo "$ended - $closed" | bc)
      echo "the process ended $took s after File > Exit"
      [ "$(echo "$took <= 1.0" | bc)" = 1 ] || { echo "File > Exit took longer than 1 s"; exit 1; }
      exit 0
    fi
    cat "$3/out.txt"
  fi
  import -window root "$2"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
' _ "$program" "$picture" "$home" "$tab"

colours=$(identify -format %k "$picture")
echo "window picture: $picture ($colours colours)"
[ "$colours" -gt 50 ]
