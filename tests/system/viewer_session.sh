# The viewer session with every real part (viewer_session_test.cpp): runs the test program as
# root in a private mount namespace with tmpfs over /var/db, /var/log, /Library and the
# daemon's folder in /run; the program itself moves to a private network with only loopback.
source "$(dirname "$0")/lib.sh"
require_root
command -v Xvfb >/dev/null || {
  echo "skipped: needs Xvfb"
  exit 77
}
enter_namespace "$@"
exec "$@"
