#!/usr/bin/env bash
# The gate's schedule (scripts/gate.sh), run with a stand-in for make that
# records when each target starts and ends, whether the gate ran it as a stage
# or in the background, and at which nice value; it ends with the status it is
# told. Four runs: all pass; a stage comes while its background build still
# runs; a stage fails while a background build runs; a background build fails.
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
# The stand-in: its last argument is the target. Each record line:
#   <ns> start|end <target> stage|background <nice> <pid>
# SLOW names targets that take a second (a build that is still going when the
# stage before it is done), LONG those that take 30 s (longer than any run here
# should), FAILING those that end with status 3. HOLD="target:what;..." keeps
# each target named from ending until "what" (e.g. "start tsan-build") is in
# the record, or with "reniced" until its own nice value changes; either for
# 10 s at most. Holds order what a loaded machine could otherwise run in any
# order (a niced stand-in can start late).
cat >"$work/fake-make" <<'FAKE'
#!/usr/bin/env bash
target=${!#}
role=stage
grep -q "in the background" "/proc/$PPID/cmdline" && role=background
record() { echo "$(date +%s%N) $1 $target $role $(nice) $$" >>"$EVENTS"; }
record start
first_nice=$(nice)
case " ${SLOW:-} " in *" $target "*) sleep 1 ;; esac
case " ${LONG:-} " in *" $target "*) sleep 30 ;; esac
IFS=';' read -ra holds <<<"${HOLD:-}"
for hold in "${holds[@]}"; do
  [ "${hold%%:*}" = "$target" ] || continue
  for _ in $(seq 100); do
    if [ "${hold#*:}" = reniced ]; then
      [ "$(nice)" != "$first_nice" ] && break
    else
      grep -q " ${hold#*:} " "$EVENTS" && break
    fi
    sleep 0.1
  done
done
status=0
case " ${FAILING:-} " in *" $target "*) status=3 ;; esac
record end
exit $status
FAKE
chmod +x "$work/fake-make"
# A small increment keeps the stand-ins quick beside a busy machine; the gate
# itself uses 19.
export RELAYBENCH_GATE_NICE=3
here_nice=$(nice)
if [ "$here_nice" -gt 15 ]; then
  echo "skipped: at nice $here_nice a niced background build could not be told by its nice value"
  exit 77
fi
background_nice=$((here_nice + 3))
# Whether this process may lower a nice value (root, or a raised RLIMIT_NICE).
may_raise=no
nice -n 3 bash -c 'renice -n "$0" -p $$' "$here_nice" >/dev/null 2>&1 && may_raise=yes

# run_gate: the gate in the work folder, afresh; sets out and status.
run_gate() {
  rm -rf "$work/build-gate" "$work/events"
  export EVENTS="$work/events"
  out=$(cd "$work" && MAKE="$work/fake-make" bash scripts/gate.sh 2>&1)
  status=$?
}
# field_of WHAT TARGET ROLE FIELD: a field (1 time, 5 nice, 6 pid) of the first such record.
field_of() {
  awk -v w="$1" -v t="$2" -v r="$3" -v f="$4" '$2 == w && $3 == t && $4 == r { print $f; exit }' "$EVENTS"
}
before() { # before A B: both times known and A earlier than B
  [ -n "$1" ] && [ -n "$2" ] && [ "$1" -lt "$2" ]
}

scenario="all pass"
SLOW="test-package asan-build tsan-build fuzz-build build-bench" LONG= HOLD= FAILING= run_gate
[ "$status" -eq 0 ] || fail "status $status; output: $out"
stages=$(awk '$2 == "start" && $4 == "stage" { print $3 }' "$EVENTS" | tr '\n' ' ')
[ "$stages" = "deps test test-package test-asan test-tsan test-fuzz build-bench format-check " ] ||
  fail "stages ran as: $stages"
built=$(awk '$2 == "start" && $4 == "background" { print $3 }' "$EVENTS" | sort | tr '\n' ' ')
[ "$built" = "asan-build build-bench fuzz-build tsan-build " ] &&
  before "$(field_of end asan-build background 1)" "$(field_of start tsan-build background 1)" &&
  before "$(field_of end tsan-build background 1)" "$(field_of start fuzz-build background 1)" ||
  fail "built in the background as: $built, not one after the other"
for pair in test-asan:asan-build test-tsan:tsan-build test-fuzz:fuzz-build build-bench:build-bench; do
  stage=${pair%%:*} target=${pair#*:}
  before "$(field_of end "$target" background 1)" "$(field_of start "$stage" stage 1)" ||
    fail "$stage started before its background build $target had ended"
done
before "$(field_of end test-package stage 1)" "$(field_of start build-bench background 1)" ||
  fail "the benchmarks were built in the background before the package tests were done with build/"
for label in "make test" "package tests" "sanitizer build and tests" "thread sanitizer build and tests" \
  fuzzing "benchmarks build" format "asan-build in the background" "tsan-build in the background" \
  "fuzz-build in the background" "build-bench in the background"; do
  grep -Eq "^make check: $label took [0-9]+ s \(status 0\)$" <<<"$out" || fail "no line for $label"
done

scenario="a stage comes while its background build runs"
# The sanitizer build starts niced before its stage comes and raises it; the
# next background build starts before its own stage could raise it.
SLOW= LONG= HOLD="test:start asan-build;asan-build:reniced;test-asan:start tsan-build" FAILING= run_gate
[ "$status" -eq 0 ] || fail "status $status; output: $out"
[ "$(field_of start asan-build background 5)" = "$background_nice" ] ||
  fail "started at nice $(field_of start asan-build background 5), not $background_nice"
expected=$background_nice
[ "$may_raise" = yes ] && expected=$here_nice
[ "$(field_of end asan-build background 5)" = "$expected" ] ||
  fail "ended at nice $(field_of end asan-build background 5), not $expected (may raise: $may_raise)"
[ "$(field_of start tsan-build background 5)" = "$background_nice" ] ||
  fail "the next background build started at nice $(field_of start tsan-build background 5), not $background_nice"

scenario="a stage fails while a background build runs"
SLOW= LONG=tsan-build HOLD="test-asan:start tsan-build" FAILING="test-asan" run_gate
[ "$status" -eq 3 ] || fail "status $status, not the failed stage's 3"
grep -q " start test-tsan \| start test-fuzz \| start format-check " "$EVENTS" &&
  fail "a stage ran after the failed one"
pid=$(field_of start tsan-build background 6)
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
[ -n "$(field_of start test-asan stage 1)" ] || fail "the sanitizer stage did not run"
grep -Eq "^make check: asan-build in the background took [0-9]+ s \(status 3\)$" <<<"$out" ||
  fail "the background build's failure is not shown"

[ "$failures" -eq 0 ] && echo "gate schedule: all four runs as expected (may raise a nice value: $may_raise)"
exit $((failures > 0))
