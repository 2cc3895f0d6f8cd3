// The helper script that swaps the macOS application bundle after the
// program has quit.
#include <string>

#include "updater/updater.h"

namespace quorvel::updater {

namespace {

// Its exit codes: 3 the program still runs after the wait, 4 a refused
// argument, 5 another helper holds the lock, 6 the old bundle could not be
// moved aside, 7 the copy failed, 8 the new bundle has no executable.
constexpr std::string_view SCRIPT = R"SH(#!/bin/sh
# Quorvel1 update helper. Waits for the program to end, swaps the application
# bundle (the old one is only renamed until the new one is in place and
# checked), and opens the new version. Every failure after the first move, and
# INT, TERM and HUP, put the old bundle back.
# Arguments: PARENT APP NEW ZIP STAGE LOG
set -u
PARENT=$1
APP=$2
NEW=$3
ZIP=$4
STAGE=$5
LOG=$6
OLD="$APP.old"
LOCK="$STAGE.lock"
DITTO=@DITTO@
XATTR=@XATTR@
OPEN=@OPEN@

log() {
  printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$LOG" 2>/dev/null
}

case "$APP" in
  /*/*.app) ;;
  *) log "refuse: APP 不像个 .app 路径: $APP"; exit 4 ;;
esac
if [ ! -d "$APP/Contents/MacOS" ]; then log "refuse: $APP 不是 bundle"; exit 4; fi
if [ ! -d "$NEW/Contents/MacOS" ]; then log "refuse: 待装的 $NEW 不是 bundle"; exit 4; fi

if ! mkdir "$LOCK" 2>/dev/null; then log "refuse: 已有另一个帮手在跑"; exit 5; fi

ARMED=0
MOVED=0
COMMITTED=0
COPY_PID=

finish() {
  status=$?
  trap '' INT TERM HUP
  if [ "$ARMED" = 1 ] && [ "$COMMITTED" = 0 ]; then
    if [ -n "$COPY_PID" ]; then
      kill "$COPY_PID" 2>/dev/null
      wait "$COPY_PID" 2>/dev/null
    fi
    # Whatever lies at APP after the move is a partial copy of the new bundle.
    if [ "$MOVED" = 1 ] && [ -e "$OLD" ] && [ -e "$APP" ]; then rm -rf "$APP"; fi
    if [ -e "$OLD" ] && [ ! -e "$APP" ]; then
      mv "$OLD" "$APP" && log "rollback: 已把 $OLD 搬回 $APP"
    fi
  fi
  rmdir "$LOCK" 2>/dev/null
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

TRIES=${QUORVEL1_UPDATE_WAIT_TRIES:-300}
n=0
while [ "$n" -lt "$TRIES" ] 2>/dev/null; do
  kill -0 "$PARENT" 2>/dev/null || break
  sleep 0.2
  n=$((n + 1))
done
if kill -0 "$PARENT" 2>/dev/null; then
  log "abort: 父进程 $PARENT 等满了还活着，什么都没动"
  exit 3
fi
sleep 0.5

# A stale OLD folder would swallow APP instead of taking its name.
if [ -e "$OLD" ]; then rm -rf "$OLD"; fi
ARMED=1
if ! mv "$APP" "$OLD"; then
  log "fail: mv $APP -> $OLD 失败，原样退出"
  exit 6
fi
MOVED=1

"$DITTO" "$NEW" "$APP" >>"$LOG" 2>&1 &
COPY_PID=$!
if wait "$COPY_PID"; then
  COPY_PID=
else
  COPY_PID=
  log "fail: ditto 没成功，回滚"
  rm -rf "$APP"
  exit 7
fi

EXE=$(ls "$APP/Contents/MacOS" 2>/dev/null | head -n 1)
if [ -z "$EXE" ] || [ ! -f "$APP/Contents/MacOS/$EXE" ] || [ ! -x "$APP/Contents/MacOS/$EXE" ]; then
  log "fail: 装上去的 $APP 里没有能执行的主程序，回滚"
  rm -rf "$APP"
  exit 8
fi

"$XATTR" -dr com.apple.quarantine "$APP" >/dev/null 2>&1 || true

COMMITTED=1
rm -rf "$OLD"
log "ok: $APP 已换成新版"
rm -rf "$STAGE"
if [ -n "$ZIP" ]; then rm -f "$ZIP"; fi

if [ -n "${QUORVEL1_UPDATE_NO_LAUNCH:-}" ]; then
  log "ok: 按要求不拉起新进程（探针）"
  exit 0
fi

if ! "$OPEN" -n "$APP" >>"$LOG" 2>&1; then
  log "warn: open 没成功，直接 exec 兜底"
  trap - EXIT INT TERM HUP
  rmdir "$LOCK" 2>/dev/null
  exec "$APP/Contents/MacOS/$EXE"
fi
exit 0
)SH";

// A shell word holding text as it is.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
}

}  // namespace

std::string apply_script_text(const ToolPaths& tools) {
  std::string s(SCRIPT);
  replace_all(s, "@DITTO@", single_quoted(tools.ditto));
  replace_all(s, "@XATTR@", single_quoted(tools.xattr));
  replace_all(s, "@OPEN@", single_quoted(tools.open));
  return s;
}

}  // namespace quorvel::updater
