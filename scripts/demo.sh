#!/usr/bin/env bash
# Sets up the machine, builds aerotile and runs its demonstration: a local emulator of the
# service, a place looked up by name, and aerial and road mosaics of it written as
# demo-aerial.png and demo-road.png into the current folder.
# AEROTILE_JOBS sets the parallel build jobs (default: all cores).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DAEROTILE_BUILD_TESTS=OFF \
  -DAEROTILE_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "${AEROTILE_JOBS:-$(nproc)}" --target aerotile_cli
tool=$(pwd)/build/release/bin/aerotile
cd "$here"
"$tool" demo "$@"
