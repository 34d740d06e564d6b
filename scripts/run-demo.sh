#!/usr/bin/env bash
# Sets up the machine, builds the normal configuration and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-machine.sh
cmake --preset default -DPB_BUILD_TESTS=OFF -DPB_BUILD_BENCH=OFF >/dev/null
cmake --build build/default --target pb_demo
./build/default/Tools/Demo/pb_demo "$@"
