#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: linux) and
# runs every test, the alarm-latency scenarios included.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-linux}"
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --timeout 600
