#!/bin/sh
# Checks that every tracked C++ file is formatted as .clang-format says.
# clang-format comes from PyPI at the version in CLANG_FORMAT_VERSION (make
# check installs it), so that every machine formats alike.
# Usage: tools/check_format.sh        fix a failure with: tools/check_format.sh --fix
set -eu
cd "$(dirname "$0")/.."
want=$(cat tools/CLANG_FORMAT_VERSION)
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format is missing: python3 -m pip install clang-format==$want" >&2
  exit 2
fi
have=$(clang-format --version | sed -n 's/.*version \([0-9.]*\).*/\1/p')
if [ "$have" != "$want" ]; then
  echo "clang-format $have found, $want expected: python3 -m pip install clang-format==$want" >&2
  exit 2
fi
files=$(git ls-files '*.h' '*.cc' '*.inc')
if [ "${1:-}" = "--fix" ]; then
  echo "$files" | xargs clang-format -i
  exit 0
fi
echo "$files" | xargs clang-format --dry-run --Werror
