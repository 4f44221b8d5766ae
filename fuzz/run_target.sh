#!/usr/bin/env bash
# Fuzzes one target for a bounded time (the ctest test <component>.fuzz.<name>).
#
# Usage: run_target.sh FUZZER NAME SOURCE_DIR WORK_DIR [libFuzzer flag...]
#   FUZZER      the libFuzzer program
#   NAME        the target's name: seeds in SOURCE_DIR/corpus/NAME, inputs that
#               once broke it in SOURCE_DIR/regressions/NAME, dictionary
#               SOURCE_DIR/dict/NAME.dict when present
#   WORK_DIR    new corpus entries go to WORK_DIR/corpus/NAME (never into the
#               source tree), crash and hang inputs to WORK_DIR/artifacts/
# RELAYBENCH_FUZZ_SECONDS sets the fuzzing time (default 15). Any crash,
# sanitizer report, leak, broken property or input slower than 5 s fails.
set -euo pipefail

fuzzer=$1 name=$2 source=$3 work=$4
shift 4
seconds=${RELAYBENCH_FUZZ_SECONDS:-15}

# Readable stack traces when llvm-14 (scripts/install-deps.sh) is there.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

mkdir -p "$work/corpus/$name" "$work/artifacts"
args=(
  -max_total_time="$seconds"
  -timeout=5
  -rss_limit_mb=2048
  -print_final_stats=1
  -artifact_prefix="$work/artifacts/$name-"
)
[ -f "$source/dict/$name.dict" ] && args+=(-dict="$source/dict/$name.dict")
dirs=("$work/corpus/$name" "$source/corpus/$name")
[ -d "$source/regressions/$name" ] && dirs+=("$source/regressions/$name")

if ! "$fuzzer" "${args[@]}" "$@" "${dirs[@]}"; then
  echo "fuzz: $name failed; the input is in $work/artifacts/ (name starts with $name-)." >&2
  echo "fuzz: once fixed, keep it as $source/regressions/$name/<what-it-broke>." >&2
  exit 1
fi
