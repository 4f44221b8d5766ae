#!/usr/bin/env bash
# check-format.sh [--fix]: every C and C++ source tracked by git against the
# repository's .clang-format. Without an argument it only checks: each file
# that would change is named with its first differences, and the status is 1.
# With --fix the files are rewritten in place (`make format`).
set -euo pipefail
cd "$(dirname "$0")/.."

# clang-format 14 is what the tree was formatted with; a newer one may lay out
# a few constructs differently, so it is taken only when 14 is absent.
tool=clang-format
command -v clang-format-14 >/dev/null 2>&1 && tool=clang-format-14
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

files=()
while IFS= read -r -d '' f; do
  files+=("$f")
done < <(git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.cxx' '*.hh' '*.hpp' '*.hxx')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no C or C++ sources tracked by git" >&2
  exit 2
fi

if [ "${1:-}" = "--fix" ]; then
  "$tool" -i -- "${files[@]}"
  echo "check-format: formatted ${#files[@]} files with $tool"
  exit 0
fi

if "$tool" --dry-run -Werror -- "${files[@]}"; then
  echo "check-format: ${#files[@]} files formatted as .clang-format says"
else
  echo "check-format: the files named above differ from .clang-format; 'make format' rewrites them" >&2
  exit 1
fi
