# Runs compare_bench at 1280x720 and at 1920x1080 as root in a private mount namespace (tmpfs over /var/db, /var/log,
# /Library and the daemon's folder in /run), as the system tests run; the peers' own state
# (xpra's home and runtime folder) lives in that /var/db too.
#   bash bench/compare.sh <build tree> [seconds per system]
set -euo pipefail
source "$(dirname "$0")/../tools/namespace.sh"
require_root
enter_namespace "$@"
build=$1
rc=0
for size in ${TRD_COMPARE_SIZES:-1280x720 1920x1080}; do
  out=$(mktemp /var/db/compare.XXXXXX)
  set +e
  "$build/bench/compare_bench" "$build/daemon/trd_test_host" \
    "$build/agent/app/TovanRemoteDesktopHelper" "$build/platform/launchd/trd-launchd" "${2:-20}" \
    "$size" | tee "$out"
  status=${PIPESTATUS[0]}
  set -e
  # A run that ends without its table says so, whatever its exit code.
  if ! grep -q "^$size, " "$out"; then
    echo "The run at $size ended without its table (exit $status)." >&2
    rc=1
  fi
done
exit "$rc"
