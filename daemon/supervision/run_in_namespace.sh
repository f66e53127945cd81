#!/bin/bash
# Runs a test program as root in a private mount namespace with empty tmpfs over /var/db,
# /var/log and /run/com.qk.vrx.remote-desktop, so that it uses the system's real paths and
# leaves the machine as it was. Exits 77 (skipped) when not root.
set -euo pipefail
source "$(dirname "$0")/../../tools/namespace.sh"
require_root
enter_namespace "$@"
exec "$@"
