#!/usr/bin/env bash
# Installs what is needed, builds the local tree and runs the system locally.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "Run this as root (bash $0), or through sudo (sudo bash $0): it installs packages and runs the system." >&2
  exit 4
fi
bash scripts/setup.sh
# A tree of its own, built for the local backend on the loopback address (a default build
# names no backend).
port=${TRD_LOCAL_BACKEND_PORT:-8443}
cmake -S . -B build/local -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRemoteEnvironment=proto "-DTRD_BACKEND_HOST_PROTO=127.0.0.1:$port" >/dev/null
cmake --build build/local -j "$(nproc)"
TRD_LOCAL_BACKEND_PORT=$port exec bash tools/local_run.sh build/local "$@"
