#!/usr/bin/env bash
# Configures and builds without filling the terminal: one progress line while
# it runs, the whole log only when it fails (it stays in BUILD_DIR/build.log).
#
# Usage: scripts/quiet-build.sh [BUILD_DIR] [JOBS] [CMAKE_FLAGS...]
set -uo pipefail

build=${1:-build}
jobs=${2:-$(nproc)}
shift $(( $# > 2 ? 2 : $# ))
mkdir -p "$build"
log="$build/build.log"

(
  set -e
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" "$@"
  fi
  cmake --build "$build" -j "$jobs"
) >"$log" 2>&1 &
builder=$!
# Ctrl-C while building stops the build too.
trap 'kill "$builder" 2>/dev/null; wait "$builder" 2>/dev/null; echo; exit 130' INT TERM HUP

# The share of the build done, from the counter Ninja prints ("[13/95]") or
# the percentage make prints ("[ 42%]"), on one line that is rewritten in a
# terminal; elsewhere (a log, CI) a line now and then.
last=""
while kill -0 "$builder" 2>/dev/null; do
  percent=$(grep -o '^\[ *[0-9]*\(%\|/[0-9]*\)\]' "$log" 2>/dev/null | tail -n 1 |
            awk -F'[][/% ]+' '{ if (NF > 3 && $3 > 0) print int(100 * $2 / $3); else print $2 }')
  if [ -t 1 ]; then
    printf '\rbuild: %3s%% (log: %s)' "${percent:-0}" "$log"
  elif [ -n "$percent" ] && [ $(( percent / 25 )) -gt $(( ${last:-0} / 25 )) ]; then
    echo "build: $percent%"
  fi
  last=$percent
  sleep 1
done
wait "$builder"
status=$?
[ -t 1 ] && printf '\r\033[K'
if [ "$status" -ne 0 ]; then
  echo "build: failed (status $status); the log follows ($log)" >&2
  cat "$log" >&2
  exit "$status"
fi
echo "build: done"
