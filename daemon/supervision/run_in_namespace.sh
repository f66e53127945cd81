#!/bin/bash
# Runs a test program as root in a private mount namespace with empty tmpfs over /var/db and
# /run/com.qk.vrx.remote-desktop, so that it uses the system's real paths and leaves the
# machine as it was. Exits 77 (skipped) when not root.
set -euo pipefail
if [[ $(id -u) != 0 ]]; then
  echo "skipped: needs root"
  exit 77
fi
if [[ -z ${TRD_SUPERVISION_NAMESPACE:-} ]]; then
  mkdir -p /var/db /run/com.qk.vrx.remote-desktop
  exec unshare --mount --propagation private env TRD_SUPERVISION_NAMESPACE=1 bash "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /var/db
mount -t tmpfs -o mode=0755 tmpfs /run/com.qk.vrx.remote-desktop
exec "$@"
