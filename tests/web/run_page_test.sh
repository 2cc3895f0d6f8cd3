#!/usr/bin/env bash
# Runs a page test program under a virtual X display with OpenGL: the web
# engine needs a real GL context for WebGL (the offscreen platform has none)
# and a GPU blocklist override for Mesa's software rasteriser.
set -euo pipefail
unset QT_QPA_OFFSCREEN_NO_GLX
export QT_QPA_PLATFORM=xcb
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--ignore-gpu-blocklist ${QTWEBENGINE_CHROMIUM_FLAGS:-}"
# Chromium's own allocations inside the web engine are not this project's.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
# Likewise its thread pool's threads, which it never joins: under the thread
# sanitizer only the thread-leak report is switched off here.
export TSAN_OPTIONS="${TSAN_OPTIONS:-}:report_thread_leaks=0"
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
