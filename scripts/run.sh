#!/usr/bin/env bash
# Installs what is needed, builds the release tree and runs the system locally.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
exec bash tools/local_run.sh build/release "$@"
