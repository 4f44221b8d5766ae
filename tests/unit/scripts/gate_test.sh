#!/usr/bin/env bash
# The gate's schedule (scripts/gate.sh), run with a stand-in for make that
# records when each target starts and ends and at which nice value, and ends
# with the status it is told. Three runs: all pass; a stage fails while a
# background build still runs; a background build fails.
#
# Usage: gate_test.sh SCRIPTS_DIR
set -uo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL ($scenario): $*"
  failures=$((failures + 1))
}

mkdir -p "$work/scripts"
cp "$scripts/gate.sh" "$scripts/timed.sh" "$work/scripts/"
# The stand-in: its last argument is the target. SLOW names targets that take
# a second (a build that is still going when the stage before it is done),
# LONG those that take 30 s (longer than any run here should), FAILING those
# that end with status 3; HOLD="target:what" keeps a target from ending until
# "what" (e.g. "start tsan-build") is in the record, or 20 s have passed.
cat >"$work/fake-make" <<'FAKE'
#!/usr/bin/env bash
target=${!#}
nice=$(nice)
echo "$(date +%s%N) start $target $nice $$" >>"$EVENTS"
case " ${SLOW:-} " in *" $target "*) sleep 1 ;; esac
case " ${LONG:-} " in *" $target "*) sleep 30 ;; esac
if [ "${HOLD%%:*}" = "$target" ]; then
  for _ in $(seq 200); do
    grep -q " ${HOLD#*:} " "$EVENTS" && break
    sleep 0.1
  done
fi
status=0
case " ${FAILING:-} " in *" $target "*) status=3 ;; esac
echo "$(date +%s%N) end $target $nice $$" >>"$EVENTS"
exit $status
FAKE
chmod +x "$work/fake-make"
# A small increment keeps the stand-ins quick beside a busy machine; the gate
# itself uses 19.
export RELAYBENCH_GATE_NICE=3
here_nice=$(nice)
if [ "$here_nice" -gt 15 ]; then
  echo "skipped: at nice $here_nice the background builds could not be told from the stages"
  exit 77
fi
background_nice=$((here_nice + 3 > 19 ? 19 : here_nice + 3))

# run_gate: the gate in a fresh copy of the work folder; sets out and status.
run_gate() {
  rm -rf "$work/build-gate" "$work/events"
  export EVENTS="$work/events"
  out=$(cd "$work" && MAKE="$work/fake-make" bash scripts/gate.sh 2>&1)
  status=$?
}
# time_of WHAT TARGET NICE: the time of the first such event, or nothing.
time_of() {
  awk -v w="$1" -v t="$2" -v n="$3" '$2 == w && $3 == t && $4 == n { print $1; exit }' "$EVENTS"
}
before() { # before A B: both times known and A earlier than B
  [ -n "$1" ] && [ -n "$2" ] && [ "$1" -lt "$2" ]
}

scenario="all pass"
SLOW="test-package asan-build tsan-build fuzz-build build-bench" LONG= HOLD= FAILING= run_gate
[ "$status" -eq 0 ] || fail "status $status; output: $out"
stages=$(awk -v n="$here_nice" '$2 == "start" && $4 == n { print $3 }' "$EVENTS" | tr '\n' ' ')
[ "$stages" = "deps test test-package test-asan test-tsan test-fuzz build-bench format-check " ] ||
  fail "stages ran as: $stages"
for pair in test-asan:asan-build test-tsan:tsan-build test-fuzz:fuzz-build build-bench:build-bench; do
  stage=${pair%%:*} built=${pair#*:}
  before "$(time_of end "$built" "$background_nice")" "$(time_of start "$stage" "$here_nice")" ||
    fail "$stage started before its background build $built had ended"
done
before "$(time_of end test-package "$here_nice")" "$(time_of start build-bench "$background_nice")" ||
  fail "the benchmarks were built in the background before the package tests were done with build/"
for label in "make test" "package tests" "sanitizer build and tests" "thread sanitizer build and tests" \
  fuzzing "benchmarks build" format "asan-build in the background" "tsan-build in the background" \
  "fuzz-build in the background" "build-bench in the background"; do
  grep -Eq "^make check: $label took [0-9]+ s \(status 0\)$" <<<"$out" || fail "no line for $label"
done

scenario="a stage fails while a background build runs"
SLOW= LONG=tsan-build HOLD="test-asan:start tsan-build" FAILING="test-asan" run_gate
[ "$status" -eq 3 ] || fail "status $status, not the failed stage's 3"
grep -q " start test-tsan \| start test-fuzz \| start format-check " "$EVENTS" &&
  fail "a stage ran after the failed one"
pid=$(awk '$2 == "start" && $3 == "tsan-build" { print $5 }' "$EVENTS")
if [ -z "$pid" ]; then
  fail "tsan-build never started"
else
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the background build was left running" && kill -- "$pid"
  grep -q " end tsan-build " "$EVENTS" && fail "the background build ran to its end after the gate had failed"
fi

scenario="a background build fails"
SLOW= LONG= HOLD= FAILING="asan-build" run_gate
[ "$status" -eq 0 ] || fail "status $status; the stage's own build decides, and it passed"
[ -n "$(time_of start test-asan "$here_nice")" ] || fail "the sanitizer stage did not run"
grep -Eq "^make check: asan-build in the background took [0-9]+ s \(status 3\)$" <<<"$out" ||
  fail "the background build's failure is not shown"

[ "$failures" -eq 0 ] && echo "gate schedule: all three runs as expected"
exit $((failures > 0))
