#!/bin/sh
# Runs every fuzz target of a fuzz build (QUORVEL_FUZZ=ON, see README.md in
# this folder) for a bounded time each, one after another, at low priority.
# New inputs and crash reproducers go to a scratch folder per target; the
# committed seed corpora are only read.
#
#   bench/fuzz.sh [build folder, default build-fuzz] [seconds per target, default 120] [target names...]
set -eu
build=${1:-build-fuzz}
seconds=${2:-120}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${TMPDIR:-/tmp}/quorvel-fuzz
for corpus in "$root"/bench/*/fuzz_corpus/fuzz_*; do
  name=$(basename "$corpus")
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  mkdir -p "$scratch/$name"
  echo "== $name"
  nice -n 15 "$build/bin/$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$name/crash-" "$scratch/$name" "$corpus"
done
