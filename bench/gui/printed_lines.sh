#!/usr/bin/env bash
# The window's printed lines under four clients bursting requests over the
# control port (bench_window --burst-clients), on the simulated arm under
# Xvfb, the server started with a click on Start as a person would.
#   printed_lines.sh signals [program] [bench_window] [rounds]
#     Standard output is a file. Mid-burst the window gets SIGINT, SIGTERM,
#     SIGHUP (each `rounds` times, default 8), then SIGSEGV and SIGABRT
#     (rounds / 2 times each), then SIGKILL once, which nothing survives:
#     it shows that a loss would be seen. Every request whose reply a
#     client had must have its line in the file; a round fails when one is
#     missing, or when a termination signal ends the program otherwise
#     than with status 0 within 15 s.
#   printed_lines.sh stall [program] [bench_window] [seconds]
#     Standard output is a pipe held open and never read. The clients flood
#     for `seconds` (default 40); the resident memory is read every 5 s and
#     the screen photographed at the end (stall.png in the folder named at
#     the end): the log panel's last line shows the milliseconds since the
#     flood began of its request, to be compared with the flood's length.
#     Fails when the memory grew by more than 32 MiB.
# Defaults: build-release/bin/Quorvel1 and build-release/bin/bench_window.
set -euo pipefail
mode=${1:-signals}
program=${2:-build-release/bin/Quorvel1}
clients=${3:-build-release/bin/bench_window}
if [ -z "${PRINTED_LINES_DISPLAY:-}" ]; then
  PRINTED_LINES_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi
work=$(mktemp -d)
keep=
trap '[ -n "$keep" ] || rm -rf "$work"' EXIT
export HOME=$work QUORVEL1_TEST_DATA_DIR=$work/data QUORVEL1_CAN=sim QUORVEL1_NO_UPDATE_CHECK=1 \
  QUORVEL1_GL=auto QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 \
  QTWEBENGINE_CHROMIUM_FLAGS="--ignore-gpu-blocklist"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

port=
# Gives the window a free port and clicks Start until the port listens (the
# same clicks as tests/gui/window_shot.sh: the port field 170 px below the
# window's top, Start an eighth of its width in and 260 px down). A start
# refused with a box (the port typed before the field had the focus) gets
# the box closed and the port again.
start_server() {
  local pid=$1
  port=$((20000 + RANDOM % 30000))
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  for _ in $(seq 1 100); do
    xdotool search --onlyvisible --name "Quorvel1" >/dev/null 2>&1 && break
    sleep 0.2
  done
  # The 3-D tab is put in place after the first paint; a click meanwhile
  # could go astray.
  sleep 6
  for attempt in 1 2 3 4 5 6; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early"; return 1; }
    eval "$(timeout 20 xdotool search --sync --onlyvisible --name "Quorvel1" getwindowgeometry --shell | sed -n 1,6p)"
    xdotool mousemove $((X + WIDTH / 3)) $((Y + 170)) click 1 key ctrl+a type "$port"
    xdotool mousemove $((X + WIDTH / 8)) $((Y + 260)) click 1
    # Homing on the simulated arm takes a while before the port opens.
    for _ in $(seq 1 300); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
      sleep 0.2
      xdotool search --onlyvisible --name "^(启动失败|Start Failed)$" >/dev/null 2>&1 && break
    done
    if box=$(xdotool search --onlyvisible --name "^(启动失败|Start Failed)$" 2>/dev/null | sed -n 1p) && [ -n "$box" ]; then
      xdotool windowfocus --sync "$box" 2>/dev/null || true
      xdotool key Return
      sleep 0.5
    fi
  done
  echo "the server never listened on port $port"
  return 1
}

# The numbers of the requests whose lines reached standard output.
printed_numbers() {
  grep -ao '\(目标位置\|Target position\): \[[0-9]*' "$1" | grep -o '[0-9]*$' | sort -u
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

signals() {
  local rounds=${1:-8} failed=0 total_acked=0 total_lost=0
  local crash_rounds=$(((rounds + 1) / 2))
  local plan=()
  for sig in INT TERM HUP; do for i in $(seq 1 "$rounds"); do plan+=("$sig"); done; done
  for sig in SEGV ABRT; do for i in $(seq 1 "$crash_rounds"); do plan+=("$sig"); done; done
  plan+=(KILL)
  declare -A acked_by lost_by rounds_by
  local n=0
  for sig in "${plan[@]}"; do
    n=$((n + 1))
    local out=$work/out$n.txt acked=$work/acked$n.txt
    # A start that a click on a loaded machine missed is tried again with
    # a fresh window, twice at most.
    local pid started=
    for try in 1 2 3; do
      "$program" > "$out" 2> "$work/err$n.txt" &
      pid=$!
      if start_server "$pid"; then started=1; break; fi
      echo "round $n (SIG$sig): no server (try $try)"
      kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    done
    [ -n "$started" ] || { failed=1; continue; }
    "$clients" --burst-clients "$port" 30 "$acked" > "$work/clients$n.txt" 2>&1 &
    local burst=$!
    # Mid-burst, at a moment of its own each round.
    sleep "$(awk -v r="$RANDOM" 'BEGIN {printf "%.2f", 1 + r / 32768}')"
    local sent
    sent=$(date +%s.%N)
    kill -s "$sig" "$pid"
    local status=0
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "round $n (SIG$sig): still running 15 s after the signal"
      kill -9 "$pid"; failed=1
    fi
    wait "$pid" || status=$?
    local took
    took=$(echo "$(date +%s.%N) - $sent" | bc)
    wait "$burst" || true
    local lost
    lost=$(comm -23 <(sort -u "$acked") <(printed_numbers "$out") | wc -l)
    local count
    count=$(wc -l < "$acked")
    printf "round %2d: SIG%-4s %6d acknowledged, %4d lost, exit status %3d after %.2f s\n" \
      "$n" "$sig" "$count" "$lost" "$status" "$took"
    acked_by[$sig]=$((${acked_by[$sig]:-0} + count))
    lost_by[$sig]=$((${lost_by[$sig]:-0} + lost))
    rounds_by[$sig]=$((${rounds_by[$sig]:-0} + 1))
    [ "$count" -gt 0 ] || { echo "round $n: no reply came"; failed=1; }
    if [ "$sig" != KILL ]; then
      total_acked=$((total_acked + count))
      total_lost=$((total_lost + lost))
      [ "$lost" = 0 ] || failed=1
      case $sig in INT | TERM | HUP) [ "$status" = 0 ] || { echo "round $n: exit status $status"; failed=1; } ;; esac
    fi
  done
  for sig in INT TERM HUP SEGV ABRT KILL; do
    printf "SIG%-4s %2d rounds: %7d lines acknowledged, %5d lost\n" \
      "$sig" "${rounds_by[$sig]:-0}" "${acked_by[$sig]:-0}" "${lost_by[$sig]:-0}"
  done
  echo "all but SIGKILL: $total_acked acknowledged, $total_lost lost"
  if [ "$failed" != 0 ]; then
    keep=1
    echo "outputs kept in $work"
  fi
  return "$failed"
}

stall() {
  local seconds=${1:-40}
  mkfifo "$work/out"
  # Held open for reading and never read.
  exec 3<> "$work/out"
  "$program" > "$work/out" 2> "$work/err.txt" &
  local pid=$!
  start_server "$pid" || { kill -9 "$pid"; return 1; }
  sleep 2
  local before
  before=$(rss_kib "$pid")
  echo "before the flood: RSS $((before / 1024)) MiB"
  "$clients" --burst-clients "$port" "$seconds" "$work/acked.txt" > "$work/clients.txt" 2>&1 &
  local burst=$! t=0 peak=$before
  while [ "$t" -lt "$seconds" ]; do
    sleep 5
    t=$((t + 5))
    local rss
    rss=$(rss_kib "$pid")
    [ "$rss" -gt "$peak" ] && peak=$rss
    echo "flood ${t} s: RSS $((rss / 1024)) MiB"
  done
  import -window root "$work/stall.png"
  wait "$burst" || true
  cat "$work/clients.txt"
  local after
  after=$(rss_kib "$pid")
  echo "after the flood: RSS $((after / 1024)) MiB (peak $((peak / 1024)) MiB, $(((peak - before) / 1024)) MiB over the start)"
  kill -0 "$pid" 2>/dev/null || { echo "the program ended"; return 1; }
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  keep=1
  echo "the screen at ${seconds} s: $work/stall.png"
  [ $((peak - before)) -le $((32 * 1024)) ]
}

case $mode in
  signals) signals "${4:-8}" ;;
  stall) stall "${4:-40}" ;;
  *) echo "printed_lines.sh signals|stall [program] [bench_window] [rounds|seconds]"; exit 2 ;;
esac
