#!/usr/bin/env bash
# The full gate (`make check`, CI's .ci/run). Its stages run one after the other
# and the first that fails ends it; each prints
# "make check: <stage> took N s (status S)".
#
# The later stages' folders are built beforehand, in the background, at the
# lowest CPU priority (nice 19): build-asan/, build-tsan/ and build-fuzz/ from
# the start, one after the other, the benchmark programs of build/ once the
# package tests are done with that folder. The stages before them spend much
# of their time waiting for a line, a program or a window, and a niced compiler
# only takes the CPU time that nothing else wants. A stage that needs a folder
# waits until its background build has ended (a lock per folder; a build still
# running then is raised to the gate's priority where allowed), then builds it
# again itself: nothing left to do if the background build went through, and
# otherwise the stage's own build shows the compiler's errors. The background
# builds' own output is in build-gate/<target>.log.
#
# Called by the Makefile with MAKE set; the folders come from the Makefile's
# variables, handed down by make. RELAYBENCH_GATE_NICE sets the background
# builds' nice increment (default 19; the gate's own test uses a smaller one so
# that its stand-in builds are not starved on a busy machine).
set -uo pipefail
cd "$(dirname "$0")/.."

make_=("${MAKE:-make}" --no-print-directory)
gate=build-gate
background_nice=${RELAYBENCH_GATE_NICE:-19}
mkdir -p "$gate"
background_groups=()

# Ends every background build still running (the gate failed or was stopped).
stop_background() {
  local group
  for group in "${background_groups[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null
  done
}
trap stop_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# background TARGET...: builds the make targets one after the other, niced,
# each in a process group of its own. The lock of each is taken here, before
# its group starts, so that a stage can never get in first; the group lets go
# of it as soon as its target is built, and the next target's group starts
# building then.
declare -A group_of
background() {
  local target previous=
  for target in "$@"; do
    exec {fd}>"$gate/$target.lock"
    flock "$fd"
    set -m
    (
      trap - EXIT INT TERM HUP
      [ -z "$previous" ] || flock "$gate/$previous.lock" true
      nice -n "$background_nice" bash scripts/timed.sh "make check: $target in the background" \
        "${make_[@]}" "$target" >"$gate/$target.log" 2>&1 </dev/null
      flock -u "$fd"
    ) &
    set +m
    group_of[$target]=$!
    background_groups+=("$!")
    # The group holds the lock now; once it ends, whether built or killed, it is free.
    exec {fd}>&-
    previous=$target
  done
}

# stage LABEL TARGET [BACKGROUND_TARGET]: runs the make target as a stage,
# after the background build of BACKGROUND_TARGET has ended; that build's own
# timing line follows the stage's. A background build still running when its
# stage comes is on the gate's path from then on: it is raised to the gate's own
# priority where the system allows it (lowering a nice value takes root or a
# raised RLIMIT_NICE); elsewhere the stage waits for it as it is.
stage() {
  local label=$1 target=$2 built=${3:-} status after=()
  if [ -n "$built" ]; then
    if ! flock -n "$gate/$built.lock" true; then
      renice -n "$(nice)" -g "${group_of[$built]}" >/dev/null 2>&1
    fi
    after=(bash -c 'flock "$0" true && exec "$@"' "$gate/$built.lock")
  fi
  bash scripts/timed.sh "make check: $label" "${after[@]}" "${make_[@]}" "$target"
  status=$?
  [ -z "$built" ] || tail -n 1 "$gate/$built.log" 2>/dev/null
  [ "$status" -eq 0 ] || exit "$status"
}

"${make_[@]}" deps || exit
background asan-build tsan-build fuzz-build
stage "make test" test
stage "package tests" test-package
background build-bench
stage "sanitizer build and tests" test-asan asan-build
stage "thread sanitizer build and tests" test-tsan tsan-build
stage "fuzzing" test-fuzz fuzz-build
stage "benchmarks build" build-bench build-bench
stage "format" format-check
