#!/usr/bin/env bash
# Fails when a tracked C++ file differs from .clang-format, and names the files that do.
set -euo pipefail
cd "$(dirname "$0")/.."
off=$(git ls-files -z '*.cpp' '*.h' |
  xargs -0 -r -P "$(nproc)" -n 16 clang-format --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [[ -n $off ]]; then
  echo "These files differ from .clang-format (run clang-format -i on them):" >&2
  printf '  %s\n' $off >&2
  exit 1
fi
