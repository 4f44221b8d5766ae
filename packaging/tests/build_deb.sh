#!/usr/bin/env bash
# Builds the Debian package as `make package` does, into DIR: build_deb.sh CPACK CONFIG DIR
set -euo pipefail
cpack=$1 config=$2 dir=$3
rm -rf "$dir"
mkdir -p "$dir"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$cpack" --config "$config" -G DEB -B "$dir" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
ls "$dir"/*.deb
