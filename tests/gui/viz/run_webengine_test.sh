#!/usr/bin/env bash
# Runs a web engine test under its own Xvfb display.
#   run_webengine_test.sh webgl|nowebgl <test program> [gtest args]
# webgl:   the X platform on Xvfb, Mesa accepted through --ignore-gpu-blocklist.
# nowebgl: the offscreen platform without GLX, where the page has no WebGL.
set -euo pipefail
mode=$1
shift
export QTWEBENGINE_DISABLE_SANDBOX=1
# Chromium runs inside the test process and keeps its own allocations to the
# end: under the address sanitizer only leak checking is switched off here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
# Likewise its thread pool's threads, which it never joins: under the thread
# sanitizer only the thread-leak report is switched off here.
export TSAN_OPTIONS="${TSAN_OPTIONS:-}:report_thread_leaks=0"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
if [ "$mode" = webgl ]; then
  export QT_QPA_PLATFORM=xcb QUORVEL_EXPECT_WEBGL=1
  export QTWEBENGINE_CHROMIUM_FLAGS="--ignore-gpu-blocklist"
else
  export QT_QPA_PLATFORM=offscreen QT_QPA_OFFSCREEN_NO_GLX=1 QUORVEL_EXPECT_WEBGL=0
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
