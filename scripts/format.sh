#!/usr/bin/env bash
# Formats the project's C++ with .clang-format.
#   scripts/format.sh              rewrite every tracked C++ file in place
#   scripts/format.sh FILE...      only these
#   scripts/format.sh --check ...  change nothing; list what would change, exit 1 if anything
set -euo pipefail
cd "$(dirname "$0")/.."
CHECK=0
if [[ "${1:-}" == "--check" ]]; then
  CHECK=1
  shift
fi
command -v clang-format >/dev/null || { echo "clang-format is missing: bash scripts/install-deps.sh" >&2; exit 1; }

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'sim/*.cpp' 'sim/*.hpp' \
                                      'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')
fi
((${#files[@]})) || { echo "no C++ files to format" >&2; exit 1; }

if ((CHECK)); then
  status=0
  for file in "${files[@]}"; do
    if ! clang-format --style=file "$file" | cmp -s - "$file"; then
      echo "$file"
      status=1
    fi
  done
  exit "$status"
fi
clang-format --style=file -i "${files[@]}"
