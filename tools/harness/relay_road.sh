# The whole road of a remote session (relay_road_test.cpp): runs the test program as root in a
# private mount namespace with tmpfs over /var/db, /var/log, /Library and the daemon's folder in
# /run, with a test authority that only this namespace trusts; the program itself moves to a
# private network with only loopback.
#   relay_road.sh <test program> <daemon> <agent> <trd-launchd> <indicator> <source folder> <node>
#                 <folder of the page's pictures>
set -euo pipefail
source "$(dirname "$0")/../namespace.sh"
require_root
command -v Xvfb >/dev/null || {
  echo "skipped: needs Xvfb"
  exit 77
}
[[ -x ${7:-} ]] || {
  echo "skipped: needs node"
  exit 77
}
enter_namespace "$@"
source "$6/tools/testca.sh"
testca_make /var/db/trd-road-ca 127.0.0.1 localhost
testca_trust /var/db/trd-road-ca
exec "$@"
