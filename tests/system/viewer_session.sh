# The viewer session with every real part (viewer_session_test.cpp): runs the test program as
# root in a private mount namespace with tmpfs over /var/db, /var/log, /Library and the
# daemon's folder in /run; the program itself moves to a private network with only loopback.
source "$(dirname "$0")/lib.sh"
require_root
command -v Xvfb >/dev/null || {
  echo "skipped: needs Xvfb"
  exit 77
}
# The run's /Library is a tmpfs of its namespace; where the machine has none, an empty folder
# to mount it on is made (and is all the machine keeps of the run).
[[ -d /Library || -n ${TRD_SYSTEM_NAMESPACE:-} ]] || mkdir -m 0755 /Library
enter_namespace "$@"
exec "$@"
