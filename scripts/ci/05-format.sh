#!/usr/bin/env bash
# CI stage: the C++ sources are as scripts/format.sh leaves them.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! bash scripts/format.sh --check; then
  echo "format: the files above differ from clang-format's output; run scripts/format.sh"
  exit 1
fi
echo "format: clean"
