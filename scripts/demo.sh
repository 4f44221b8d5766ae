#!/usr/bin/env bash
# make demo: the bench simulator's window with the relay panel wired to line 1
# and, when it is built, the input bridge wired to line 2. Tick a box in the
# panel and a lamp lights; click an input on line 2 and the bridge follows, and
# so does line 2's relay card 1 for the inputs typed into the bridge's text boxes.
# The panel starts in a folder of its own that holds the example switching
# script (packaging/examples/Pendrel.txt), so "Pendrel.txt ausführen" runs it:
# three patterns on line 1's lamps over four seconds, then Stop. Closing the
# panel (or the simulator's window) ends the demo and stops everything this
# script started.
#
# The three windows are placed side by side so none covers another on a
# 1366x768 screen, with or without a window manager: the simulator at the top
# left, the bridge and the panel in a column to its right. Placing them uses
# Qt's own -qwindowgeometry option (Qt takes it from the command line before
# the program sees it); started without it, as in ordinary use, Pendrel and
# Sorbel open at their stored place.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-build}")
benchsim="$build/bin/benchsim"
panel="$build/bin/Pendrel"
bridge="$build/bin/Sorbel"
example="$root/packaging/examples/Pendrel.txt"

if [ -z "${DISPLAY:-}" ]; then
  echo "demo: no display: DISPLAY is empty, so no window can open." >&2
  echo "demo: run 'make demo' from a terminal inside a desktop session (X11 or Wayland)." >&2
  exit 1
fi
if [ ! -x "$benchsim" ]; then
  echo "demo: $benchsim is missing; build first (make build)." >&2
  exit 1
fi

# Top left corners (of the frame, when there is one). The simulator's window is
# about 860 x 470, the bridge's 440 x 257, the panel's 289 x 224; the gaps leave
# room for title bars and borders.
simPlace=+0+0
bridgePlace=+880+0
panelPlace=+880+330

workdir=$(mktemp -d "${TMPDIR:-/tmp}/relaybench-demo.XXXXXX")
pids=()

stopAll() {
  trap - EXIT INT TERM HUP
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  # Give each a moment to close its port and remove its links, then insist.
  for _ in $(seq 30); do
    local alive=0
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$workdir"
}
trap stopAll EXIT
trap 'exit 130' INT TERM HUP

# No input for the simulator: in its window, end of input does not end it.
"$benchsim" --window --lines 2 -qwindowgeometry "$simPlace" </dev/null \
  >"$workdir/benchsim.out" 2>"$workdir/benchsim.err" &
sim=$!
pids+=("$sim")

ready=0
for _ in $(seq 100); do
  if grep -qx ready "$workdir/benchsim.out" 2>/dev/null; then
    ready=1
    break
  fi
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  echo "demo: the bench simulator did not start:" >&2
  cat "$workdir/benchsim.err" >&2
  exit 1
fi
line1=$(awk '$1 == "line" && $2 == "1" { print $3 }' "$workdir/benchsim.out")
line2=$(awk '$1 == "line" && $2 == "2" { print $3 }' "$workdir/benchsim.out")
echo "demo: bench simulator running: line 1 on $line1, line 2 on $line2"

waitFor=("$sim")
if [ -x "$panel" ]; then
  # The panel looks its script up in its current folder.
  mkdir "$workdir/panel" && cp "$example" "$workdir/panel/Pendrel.txt"
  (cd "$workdir/panel" && RELAYBENCH_COM1="$line1" exec "$panel" -qwindowgeometry "$panelPlace") &
  pids+=("$!")
  waitFor=("$!")
  echo "demo: relay panel Pendrel on line 1: tick a box and watch the lamp light in the simulator;"
  echo "      \"Pendrel.txt ausführen\" runs the example script ($example),"
  echo "      \"Direkte Steuerung\" hands the relays back to the boxes."
else
  echo "demo: $panel is not built yet; the simulator runs alone (close its window to end)."
fi
if [ -x "$bridge" ]; then
  RELAYBENCH_COM1="$line2" "$bridge" -qwindowgeometry "$bridgePlace" &
  pids+=("$!")
  echo "demo: input bridge Sorbel on line 2: click inputs on line 2 in the simulator; the bridge"
  echo "      shows them, and card 1 of line 2 follows the inputs typed into its text boxes."
else
  echo "demo: $bridge is not built yet; line 2 stays idle."
fi
echo "demo: close the relay panel to end the demo."

# Ends when the panel closes, or when the simulator's window is closed.
wait -n "${waitFor[@]}" "$sim" 2>/dev/null
echo "demo: done; stopping what the demo started."
exit 0
