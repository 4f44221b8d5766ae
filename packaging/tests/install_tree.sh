#!/usr/bin/env bash
# Installs the build tree into a fresh prefix: install_tree.sh CMAKE BUILD_DIR PREFIX
set -euo pipefail
cmake=$1 build=$2 prefix=$3
rm -rf "$prefix"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$cmake" --install "$build" --prefix "$prefix" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
echo "installed into $prefix"
