#!/usr/bin/env bash
# Runs installed programs the way a bench PC does: from PREFIX/bin, with no
# LD_LIBRARY_PATH, from another current directory, each against the benchsim
# installed beside it (Qt offscreen). Each program must come up, work its serial
# line and have loaded its serial library from PREFIX, not from the build tree.
# Every menu entry under PREFIX must lead to an installed program, icon and metainfo.
# With RELAYBENCH_PYTHON (the Python the package was built for) and
# RELAYBENCH_PYTHON_DIR (where it went, relative to PREFIX), the Python
# package must switch a relay from there, its pytest plugin must be
# registered, and the example test must pass against benchsim.
#
# Usage: run_installed_programs.sh PREFIX PROGRAM...
set -uo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ $# -ge 2 ] || fail "usage: $0 PREFIX PROGRAM..."
prefix=$(realpath "$1")
shift
programs=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/relaybench-installed.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || fail "cannot enter $work"
unset LD_LIBRARY_PATH LD_PRELOAD
export QT_QPA_PLATFORM=offscreen HOME="$work"

# Waits until benchsim's output has a line matching the pattern (grep -E).
waitForEvent() {
  local pattern=$1 seconds=$2 i
  for ((i = 0; i < seconds * 20; ++i)); do
    grep -Eq "$pattern" events && return 0
    sleep 0.05
  done
  return 1
}

# Where the running process PID mapped library lib$2.so from.
loadedFrom() {
  # The path is everything from the first slash (it may hold blanks).
  sed -n "s|^[^/]*\(/.*/lib$2\.so\)\$|\1|p" "/proc/$1/maps" | head -n 1
}

requireFromPrefix() {
  local program=$1 pid=$2 library=$3 path
  path=$(loadedFrom "$pid" "$library")
  [ -n "$path" ] || fail "$program did not load lib$library.so"
  case "$path" in
    "$prefix"/*) echo "ok: $program loaded $path" ;;
    *) fail "$program loaded $path, which is not under $prefix" ;;
  esac
}

# ---- the simulator, installed ------------------------------------------------
[ -x "$prefix/bin/benchsim" ] || fail "benchsim is not installed in $prefix/bin"
mkfifo commands
"$prefix/bin/benchsim" --lines 2 <commands >events 2>benchsim.err &
pids+=("$!")
exec 3>commands
waitForEvent '^ready$' 10 || fail "installed benchsim did not start: $(cat benchsim.err)"
line1=$(awk '$1 == "line" && $2 == "1" { print $3 }' events)
line2=$(awk '$1 == "line" && $2 == "2" { print $3 }' events)
echo "ok: benchsim runs, lines $line1 $line2"

# ---- each program --------------------------------------------------------------
checkPendrel() {
  RELAYBENCH_COM1=$line1 "$prefix/bin/Pendrel" 2>Pendrel.err &
  local pid=$!
  pids+=("$pid")
  # Direct control sends all four cards every 100 ms once COM1 is open.
  waitForEvent ' L1 frame 4 0$' 20 || fail "Pendrel sent no frames: $(cat Pendrel.err)"
  echo "ok: Pendrel drives the relay cards on line 1"
  requireFromPrefix Pendrel "$pid" TALVO
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ "$status" -eq 0 ] || fail "Pendrel ended with status $status after SIGTERM: $(cat Pendrel.err)"
}

checkSorbel() {
  RELAYBENCH_COM1=$line2 "$prefix/bin/Sorbel" 2>Sorbel.err &
  local pid=$!
  pids+=("$pid")
  # At start the bridge queries all 30 inputs: query bytes 32 to 35.
  waitForEvent ' L2 query 35 ' 20 || fail "Sorbel did not query the input module: $(cat Sorbel.err)"
  echo "ok: Sorbel queries the input module on line 2"
  requireFromPrefix Sorbel "$pid" MERIK
  kill -0 "$pid" 2>/dev/null || fail "Sorbel ended after its queries: $(cat Sorbel.err)"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
}

checkPendrelCheck() {
  # The example script runs clean: steps listed, no warning, status 0.
  cp "$prefix/share/doc/relaybench/examples/Pendrel.txt" Pendrel.txt ||
    fail "the example Pendrel.txt is not installed"
  "$prefix/bin/pendrel-check" --svg run.svg >check.out 2>check.err
  local status=$?
  [ "$status" -eq 0 ] || fail "pendrel-check gave $status on the example: $(cat check.err)"
  grep -q '4050 ms' check.out || fail "pendrel-check listed no stop at 4050 ms: $(cat check.out)"
  grep -q 'lane-R4-1' run.svg || fail "pendrel-check drew no timing diagram"
  echo "ok: pendrel-check checks the example script"
}

checkRelayctl() {
  # A switching call from PREFIX/bin: its frame on the line, its library from
  # PREFIX (the dynamic loader names what it initialised), its state kept.
  mkdir -m 0700 run
  XDG_RUNTIME_DIR="$work/run" LD_DEBUG=files "$prefix/bin/relayctl" --port "$line1" \
    set 2.3=on --assume-off >relayctl.out 2>relayctl.err ||
    fail "relayctl set failed: $(grep -v 'file=\|calling\|^ *[0-9]*:\s*$' relayctl.err)"
  waitForEvent ' L1 frame 2 4$' 10 || fail "relayctl sent no frame to card 2: $(cat relayctl.out)"
  echo "ok: relayctl switches relay 3 of card 2 on line 1"
  local path
  path=$(sed -n 's|.*calling init: \(/.*/libTALVO\.so\)$|\1|p' relayctl.err | head -n 1)
  case "$path" in
    "$prefix"/*) echo "ok: relayctl loaded $path" ;;
    *) fail "relayctl loaded '$path', which is not under $prefix" ;;
  esac
  XDG_RUNTIME_DIR="$work/run" "$prefix/bin/relayctl" --port "$line1" --json show >show.out 2>&1
  grep -qF '{"cards": [null, 4, null, null]}' show.out || fail "relayctl show: $(cat show.out)"
  echo "ok: relayctl keeps the state it sent"
}

for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not installed in $prefix/bin"
  case "$program" in
    benchsim) ;; # runs above, as every other program's line
    Pendrel) checkPendrel ;;
    Sorbel) checkSorbel ;;
    pendrel-check) checkPendrelCheck ;;
    relayctl) checkRelayctl ;;
    *) fail "no check for the installed program $program: add one to $0" ;;
  esac
done

# ---- the Python package ----------------------------------------------------------
checkPython() {
  local python=$RELAYBENCH_PYTHON dir="$prefix/$RELAYBENCH_PYTHON_DIR"
  [ -f "$dir/relaybench/__init__.py" ] || fail "the Python package is not installed in $dir"
  mkdir -p -m 0700 pyrun
  # The module from PREFIX, its serial library from PREFIX, a frame on line 1.
  XDG_RUNTIME_DIR="$work/pyrun" PYTHONPATH="$dir" "$python" - "$line1" "$prefix" >python.out 2>&1 <<'PY' ||
import sys, relaybench
line, prefix = sys.argv[1], sys.argv[2]
assert relaybench.__file__.startswith(prefix), relaybench.__file__
with relaybench.Bench(line, assume_off=True) as bench:
    bench.set("3.5", True)
    maps = open("/proc/self/maps").read()
    # The path is everything from the first slash (it may hold blanks).
    talvo = [l[l.index("/"):] for l in maps.splitlines() if l.endswith("/libTALVO.so")]
    assert talvo and talvo[0].startswith(prefix), talvo
    print("libTALVO", talvo[0])
PY
    fail "the installed Python package did not switch: $(cat python.out)"
  waitForEvent ' L1 frame 3 16$' 10 || fail "the Python package sent no frame to card 3"
  echo "ok: the Python package switches relay 5 of card 3 ($(cat python.out))"
  # The plugin registered with pytest: its options without -p.
  PYTHONPATH="$dir" "$python" -m pytest -p no:cacheprovider --help >pytest-help.out 2>&1 ||
    fail "pytest --help failed: $(tail -5 pytest-help.out)"
  grep -q -- '--relaybench-port' pytest-help.out || fail "pytest does not know relaybench's plugin"
  echo "ok: pytest loads relaybench's plugin by itself"
  # The example test against line 2 with the device under test wired in.
  echo "L2 wire 2.3=7@15" >&3
  local examples="$prefix/share/doc/relaybench/examples"
  XDG_RUNTIME_DIR="$work/pyrun" PYTHONPATH="$dir" PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest \
    -p no:cacheprovider -q --relaybench-port "$line2" --relaybench-bench "$examples/bench.toml" \
    "$examples/test_bench_example.py" >example.out 2>&1 ||
    fail "the example test failed: $(tail -20 example.out)"
  echo "ok: the example test passes: $(tail -1 example.out)"
}
if [ -n "${RELAYBENCH_PYTHON:-}" ]; then
  checkPython
fi

# ---- menu entries --------------------------------------------------------------
entries=("$prefix"/share/applications/*.desktop)
[ -e "${entries[0]}" ] || fail "no menu entry under $prefix/share/applications"
for entry in "${entries[@]}"; do
  id=$(basename "$entry")
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -x "$prefix/bin/$exec" ] || fail "$id starts '$exec', which is not in $prefix/bin"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "$id: icon $icon is not installed"
  grep -lq "<launchable type=\"desktop-id\">$id</launchable>" "$prefix"/share/metainfo/*.xml 2>/dev/null \
    || fail "$id has no metainfo under $prefix/share/metainfo"
  echo "ok: menu entry $id starts $exec, icon and metainfo installed"
done
