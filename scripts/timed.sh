#!/usr/bin/env bash
# timed.sh LABEL COMMAND...: runs COMMAND and prints how long it took, so the
# CI log shows what each stage of `make check` costs. Keeps COMMAND's status.
set -uo pipefail
label=$1
shift
start=$(date +%s)
"$@"
status=$?
echo "$label took $(( $(date +%s) - start )) s (status $status)"
exit $status
