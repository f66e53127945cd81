# Without root the daemon refuses, makes nothing, and exits 4; argument vectors it doesn't
# accept get the usage text and exit 2; "uninstall" without root is refused before it starts.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
make_work
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

capture "$daemon" --help
expect_eq "$RC" 2 "exit code of --help"
expect_eq "$OUT" "" "standard output of --help"
usage_file=$work/usage
"$daemon" --help 2>"$usage_file" || true
expect_eq "$(wc -c <"$usage_file")" 2616 "usage length"
expect_eq "$(wc -l <"$usage_file")" 43 "usage lines"
expect_eq "$(head -c 7 "$usage_file")" "Usage:" "usage start"

for args in "STATUS" "status extra" "access-key" "enroll --report-outcome --access-key-input" \
  "support-file relative"; do
  # shellcheck disable=SC2086
  capture "$daemon" $args
  expect_eq "$RC" 2 "exit code of '$args'"
done

# The root check, as an unprivileged user, with nothing made.
expected=$work/expected
{ printf 'Run this with sudo.\n'; cat "$usage_file"; } >"$expected"
actual=$work/actual
set +e
"${nobody[@]}" "$daemon" 2>"$actual"
rc=$?
set -e
expect_eq "$rc" 4 "exit code without root"
cmp -s "$expected" "$actual" || fail "standard error without root: $(head -c 200 "$actual")"
[[ ! -e /var/db/com.qk.vrx.remote-desktop ]] || fail "the directory was made without root"

capture "${nobody[@]}" "$daemon" uninstall
expect_eq "$RC" 4 "exit code of uninstall without root"
expect_eq "$ERR" "Run this with sudo." "uninstall's text without root"

# Started with its standard descriptors closed, the daemon still writes its refusal nowhere
# harmful and its lock file stays empty.
"$daemon" >&- 2>&- <&- &
pid=$!
wait_for 60 test -e /var/db/com.qk.vrx.remote-desktop/daemon.lock || fail "no lock file"
sleep 0.2
kill -TERM "$pid"
wait "$pid" || fail "exit code $? with closed descriptors"
expect_eq "$(stat -c %s /var/db/com.qk.vrx.remote-desktop/daemon.lock)" 0 "the lock file's size"
echo ok
