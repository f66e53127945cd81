# Runs relay_road_bench as root in the system test's private namespaces, with a test authority
# only they trust (tools/harness/relay_road.sh).
#   bash bench/relay_road.sh <build tree configured with -DTRD_BENCH=ON> [runs, default 11]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
exec bash "$root/tools/harness/relay_road.sh" "$build/bench/relay_road_bench" \
  "$build/tools/trd_daemon_local_backend" "$build/agent/app/TovanRemoteDesktopHelper" \
  "$build/platform/launchd/trd-launchd" "$build/indicator/TovanRemoteDesktopIndicator" "$root" \
  "$(command -v node)" "${2:-11}"
