#!/usr/bin/env bash
# Fails when a C or C++ file of ours is off .clang-format, naming each such file; the fix is
# `clang-format -i` on it.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find app shell service providers support os https trust softtoken tests \
    bench fuzz -name '*.cpp' -o -name '*.h' -o -name '*.c')
fi
off=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || off+=("$file")
done
if ((${#off[@]})); then
  printf 'off .clang-format: %s\n' "${off[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
