#!/usr/bin/env bash
# Fails when a tracked C++ file is not laid out as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 1; }
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
echo "check-format: all files formatted"
