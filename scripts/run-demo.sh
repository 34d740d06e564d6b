#!/usr/bin/env bash
# Sets up the machine, builds the demo and runs it; arguments go to the demo
# (--help lists them). With --dtm first, it builds and runs the frame host
# instead: the DTM loaded by a small FDT frame on the same machine (the
# remaining arguments go to it). The demo builds in its own directory,
# build/demo, so the cache of the normal configuration (build/default) is left
# as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-machine.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPB_BUILD_TESTS=OFF -DPB_BUILD_BENCH=OFF >/dev/null
if [[ "${1:-}" == "--dtm" ]]; then
  shift
  cmake --build build/demo --target pb_frame_host
  exec ./build/demo/Tools/FrameHost/pb_frame_host "$@"
fi
cmake --build build/demo --target pb_demo
exec ./build/demo/Tools/Demo/pb_demo "$@"
