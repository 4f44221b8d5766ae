#!/usr/bin/env bash
# Runs every benchmark program in BUILD/bench and prints one table of figures.
# A benchmark prints lines "FIGURE<TAB>name<TAB>value<TAB>unit<TAB>goal"; all
# other output goes to the log shown on failure.
set -uo pipefail
build=${1:-build}
dir="$build/bench"
rows=$(mktemp)
log=$(mktemp)
trap 'rm -f "$rows" "$log"' EXIT
status=0
for b in "$dir"/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "bench: running $(basename "$b")"
  if ! "$b" > "$log" 2>&1; then
    echo "bench: $(basename "$b") failed:" >&2
    cat "$log" >&2
    status=1
  fi
  grep -P '^FIGURE\t' "$log" | cut -f2- >> "$rows" || true
done
printf 'figure\tvalue\tunit\tgoal\n' | cat - "$rows" | column -t -s $'\t'
exit $status
