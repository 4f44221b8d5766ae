#!/usr/bin/env bash
# Runs the tests of a sanitizer build (every test, or those the ctest arguments
# choose) and fails on any sanitizer report, also one from a child process (a
# program or benchsim that a test started) whose test did not notice it.
#
# Usage: scripts/run-sanitized-tests.sh [BUILD_DIR] [JOBS] [ctest argument...]
#        (default: build-asan, nproc; e.g. -R relaypanel to run some tests only)
#
# The folder's CMakeCache.txt says which sanitizers it was built with:
# AddressSanitizer + UndefinedBehaviorSanitizer (RELAYBENCH_SANITIZE) or
# ThreadSanitizer (RELAYBENCH_TSAN).
#
# Reports go to BUILD_DIR/sanitizer-reports/ (one file per process that had
# one) and are printed at the end. The first error ends a process (halt_on_error,
# and the ASan build uses -fno-sanitize-recover=all). Suppressions, each with
# the reason: tests/sanitizers/lsan.supp (leaks), tests/sanitizers/tsan.supp.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-asan}" && pwd)
jobs=${2:-$(nproc)}
shift $(( $# < 2 ? $# : 2 ))
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# The programs find libTALVO.so and libMERIK.so through their RUNPATH, which the
# dynamic loader takes from the object that calls dlopen. AddressSanitizer
# intercepts dlopen, so the caller becomes libasan and the RUNPATH is lost
# (google/sanitizers#1219); the library folder is named here instead. The
# normal build's tests cover the RUNPATH itself.
# ThreadSanitizer intercepts dlopen in the same way.
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
if grep -q '^RELAYBENCH_TSAN:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  # A race is reported and the process goes on, so one run shows them all; it
  # then exits with status 66, failing its test. second_deadlock_stack names
  # both orders of a lock inversion.
  export TSAN_OPTIONS="second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/tests/sanitizers/tsan.supp"
fi
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:log_path=$reports/asan"
# Full unwinding of allocation stacks (slower) so that leak reports and the
# suppressions see the frames inside Qt and the system libraries.
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

(cd "$build" && ctest --output-on-failure -j "$jobs" "$@")
status=$?

shopt -s nullglob
found=("$reports"/*)
if [ "${#found[@]}" -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "==== sanitizer report $f"
    cat "$f"
  done
  echo "sanitizers: ${#found[@]} report(s); see above." >&2
  status=1
fi
exit $status
