# Runs viewer_cpu_bench as root in a private mount namespace (tmpfs over /var/db, /var/log,
# /Library and the daemon's folder in /run), as the system tests run.
#   bash bench/viewer_cpu.sh <build tree> [seconds]
set -euo pipefail
source "$(dirname "$0")/../tools/namespace.sh"
require_root
enter_namespace "$@"
build=$1
exec "$build/bench/viewer_cpu_bench" "$build/daemon/trd_test_host" \
  "$build/agent/app/TovanRemoteDesktopHelper" "$build/platform/launchd/trd-launchd" "${2:-20}"
