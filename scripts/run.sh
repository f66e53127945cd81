#!/usr/bin/env bash
# Installs what is needed, builds the local tree and runs the system locally.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "Run this as root (bash $0), or through sudo (sudo bash $0): it installs packages and runs the system." >&2
  exit 4
fi
bash scripts/setup.sh
# A tree of its own, built for the local backend and the local update service on the loopback
# address (a default build names no backend; a build for the development backend asks the
# staging update service).
port=${TRD_LOCAL_BACKEND_PORT:-8443}
update_port=${TRD_LOCAL_UPDATE_PORT:-8444}
cmake -S . -B build/local -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRemoteEnvironment=proto "-DTRD_BACKEND_HOST_PROTO=127.0.0.1:$port" \
  "-DTRD_UPDATE_HOST_STG=127.0.0.1:$update_port" >/dev/null
# Only the programs the run uses, not the tests'.
cmake --build build/local -j "$(nproc)" -t trd_local_run
TRD_LOCAL_BACKEND_PORT=$port TRD_LOCAL_UPDATE_PORT=$update_port \
  exec bash tools/local_run.sh build/local "$@"
