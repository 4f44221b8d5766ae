#!/usr/bin/env bash
# Takes the picture of a waveform dump in GTKWave for the guides
# (docs/benchsim-vcd-gtkwave.png): benchsim --decode TRACE --vcd, shown in
# GTKWave on an X server of its own (Xvfb), the screen saved as a PNG of 32
# colours. Not run by the tests; it needs gtkwave, x11-apps (xwd) and netpbm,
# which scripts/install-deps.sh does not install.
#
# Usage: scripts/vcd-screenshot.sh BUILD TRACE OUT.png
set -euo pipefail
build=$1 trace=$2 out=$3
for tool in gtkwave Xvfb xdotool xwd xwdtopnm pnmquant pnmtopng; do
  command -v "$tool" >/dev/null || { echo "vcd-screenshot: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
xvfb=
viewer=
cleanup() {
  [ -n "$viewer" ] && kill "$viewer" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

name=$(basename "$trace" .trace).vcd
"$build/bin/benchsim" --decode "$trace" --vcd "$work/$name"
# The signals shown: card 1's relays, two of card 4, four inputs, the line.
# GTKWave writes a name with a dot in it as an escaped name (\card1.relay8).
cat > "$work/show.tcl" <<'TCL'
set names {}
foreach s {card1.relay8 card1.relay7 card1.relay6 card1.relay5 card1.relay4 card1.relay3
           card1.relay2 card1.relay1 card4.relay8 card4.relay1 input3 input7 input12 input25
           line.open line.hangup line.torn} {
    if {[string first . $s] >= 0} { lappend names "COM1.\\$s" } else { lappend names "COM1.$s" }
}
gtkwave::addSignalsFromList $names
gtkwave::/Time/Zoom/Zoom_Best_Fit
TCL

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1000x640x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
(cd "$work" && DISPLAY=$display exec gtkwave -S show.tcl "$name" >gtkwave.log 2>&1) &
viewer=$!
DISPLAY=$display xdotool search --sync --name "GTKWave" >/dev/null
sleep 2 # GTKWave draws the waves after its window appears
DISPLAY=$display xwd -root -silent | xwdtopnm 2>/dev/null | pnmquant 32 2>/dev/null | pnmtopng >"$out"
echo "vcd-screenshot: $out"
