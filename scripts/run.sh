#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the alarm-latency
# scenarios (mid_iteration_alarm). Extra arguments go to the scenario runner,
# e.g. --gtest_filter=*startup_scan*.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux
cmake --build --preset linux --target mid_iteration_alarm wyx
exec build/linux/scenarios/mid_iteration_alarm "$@"
