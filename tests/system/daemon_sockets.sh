# The daemon's local sockets as clients meet them: "control.sock" (0600) and
# "companion.sock" (0666) in the daemon directory; a root client is answered
# with Welcome, a client of another user is turned away with nothing written,
# a client sending garbage, one stalling mid-frame and one flooding the socket
# leave the daemon serving; a stale socket of a killed daemon is taken over,
# and a foreign entry in a socket's place is left alone (in the control or the
# helper socket's place it ends the daemon's start with exit 1). With a user signed in at the
# console, that user's process on "indicator.sock" is admitted only when the service manager
# started it into the console's session: one started by hand is in no session.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
probe=$2
launchctl=$3
dir=/var/db/com.qk.vrx.remote-desktop
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
nobody=65534
# The console record lives under /run; nobody is signed in.
mount -t tmpfs -o mode=0755 tmpfs /run

start_daemon() {
  : >"$log"
  "$daemon" 2>>"$log" &
  pid=$!
  wait_for 60 grep -q "Control socket listening." "$log" || fail "no control socket: $(cat "$log")"
}
stop_daemon() {
  kill -TERM "$pid"
  wait "$pid" || true
}

start_daemon
wait_for 60 test -S "$dir/companion.sock" || fail "no companion socket: $(cat "$log")"
expect_eq "$(stat -c '%a %u %F' "$dir/control.sock")" "600 0 socket" "control.sock"
expect_eq "$(stat -c '%a %u %F' "$dir/companion.sock")" "666 0 socket" "companion.sock"

# Root on the control socket: any Hello version is answered with Welcome 1.
expect_eq "$("$probe" hello "$dir/control.sock" control 9)" "welcome 1" "root's Hello"

# Another user can't open the control socket at all.
capture "$probe" --as $nobody hello "$dir/control.sock" control 1
expect_eq "$RC" 2 "another user's connect"
expect_eq "$OUT" "connect failed: Permission denied" "another user's connect"
# A root client that becomes another user once connected gets nothing.
expect_eq "$("$probe" --as $nobody --drop-after-connect hello "$dir/control.sock" control 1)" "closed after 0 bytes" \
  "a client that changed its user"
# The companion socket is open to all, but nobody is signed in: nothing is written.
expect_eq "$("$probe" --as $nobody hello "$dir/companion.sock" companion 2)" "closed after 0 bytes" "companion, other user"
expect_eq "$("$probe" hello "$dir/companion.sock" companion 2)" "closed after 0 bytes" "companion, root"

# Garbage and an oversized first frame are closed at once with nothing written.
"$probe" garbage "$dir/control.sock" | grep -Eq '^closed after 0 bytes in 0\.' || fail "garbage"
"$probe" big "$dir/control.sock" 65 | grep -Eq '^closed after 0 bytes in 0\.' || fail "a first frame over 64 bytes"
# A client stalling mid-frame and a silent one are closed when their 5 s for Hello are up, not
# before (how much later depends on the machine's load).
"$probe" stall "$dir/control.sock" >"$dir/../stall.out" &
stall=$!
"$probe" silent "$dir/control.sock" >"$dir/../silent.out" &
silent=$!
wait $stall $silent
grep -Eq '^closed after 0 bytes in (4\.9|[5-9]\.|[1-9][0-9]+\.)' "$dir/../stall.out" ||
  fail "stall: $(cat "$dir/../stall.out")"
grep -Eq '^closed after 0 bytes in (4\.9|[5-9]\.|[1-9][0-9]+\.)' "$dir/../silent.out" ||
  fail "silent: $(cat "$dir/../silent.out")"

# A flood: four connections at once are served, the others are closed as busy.
expect_eq "$("$probe" flood "$dir/control.sock" 10 control)" "answered 4 closed 6" "a flood"
expect_eq "$("$probe" hello "$dir/control.sock" control 1)" "welcome 1" "root's Hello after the flood"
grep -q "Control connection refused as it was accepted: Busy, Allowed." "$log" || fail "no busy line: $(cat "$log")"
grep -q "Control connection closed without a reply: TimedOut." "$log" || fail "no time-out line"
grep -q "Control connection closed without a reply: ProtocolViolation. IpcProtocolException: Frame is 542393671 bytes, over the 64-byte limit." "$log" ||
  fail "no garbage line: $(grep 'ProtocolViolation' "$log")"
kill -0 "$pid" || fail "the daemon is gone"

# A daemon killed outright leaves its sockets; the next one takes them over.
kill -KILL "$pid"
wait "$pid" || true
test -S "$dir/control.sock" || fail "the killed daemon's socket is gone"
start_daemon
expect_eq "$("$probe" hello "$dir/control.sock" control 1)" "welcome 1" "the new daemon's control socket"
stop_daemon

# Something else in the companion socket's place is left alone; the control socket serves on.
rm -f "$dir/companion.sock"
echo "not the daemon's" >"$dir/companion.sock"
start_daemon
wait_for 60 grep -q "The companion socket stopped accepting, or couldn't be made" "$log" || fail "no companion failure: $(cat "$log")"
grep -q "$dir/companion.sock is there, and isn't a socket of the daemon's." "$log" || fail "no reason: $(cat "$log")"
expect_eq "$(cat "$dir/companion.sock")" "not the daemon's" "the foreign file"
expect_eq "$("$probe" hello "$dir/control.sock" control 1)" "welcome 1" "control beside a broken companion socket"
stop_daemon
rm -f "$dir/companion.sock"

# The console's user on the indicator socket: started by hand it is in no session, whatever
# the console record says; placed in the console's session by the service manager, it is the
# indicator the daemon waits for.
mkdir -p /run/com.qk.vrx.remote-desktop
printf 'Name=nobody\nUID=%s\nSession=900\nSessionInfo=%s 900 1\n' $nobody $nobody \
  >/run/com.qk.vrx.remote-desktop/console-user
start_daemon
# The earlier daemons' socket files are still there: the new one's is known from its log.
wait_for 60 grep -q "Indicator socket listening." "$log" || fail "no indicator socket: $(cat "$log")"
expect_eq "$("$probe" --as $nobody hello "$dir/indicator.sock" indicator 1)" "closed after 0 bytes" \
  "the console user's process started by hand"
grep -q 'IndicatorSupervisorService\[616\]' "$log" && fail "a process started by hand attached: $(cat "$log")"
# Admitted, it is answered with the Welcome and its first status.
out=$("$launchctl" asuser $nobody "$probe" --as $nobody hello "$dir/indicator.sock" indicator 1)
[[ $out =~ ^closed\ after\ [1-9][0-9]*\ bytes$ ]] || fail "the console user's process in the console's session: $out"
grep -q "IndicatorSupervisorService\[616\] Indicator [0-9]*, the console user's LaunchAgent, connected\." "$log" ||
  fail "no indicator attached: $(cat "$log")"
stop_daemon
rm -f /run/com.qk.vrx.remote-desktop/console-user

# A foreign entry in the control or the helper socket's place stops the daemon's start: it
# says why and exits 1, and the lock is free for the next one.
expect_start_refused() {
  local entry=$1
  : >"$log"
  "$daemon" 2>>"$log" &
  pid=$!
  wait_for 60 eval '! kill -0 "$pid" 2>/dev/null' || {
    kill -KILL "$pid"
    fail "the daemon kept running with a foreign $entry: $(cat "$log")"
  }
  set +e
  wait "$pid"
  local rc=$?
  set -e
  expect_eq "$rc" 1 "the exit code with a foreign $entry"
  # The part's start failed: one line says why, and no later part started.
  grep -qxF "The daemon stopped: IoException: $dir/$entry is there, and isn't a socket of the daemon's." "$log" ||
    fail "no reason for $entry: $(cat "$log")"
  grep -q "background operation failed" "$log" && fail "a failed start reported as a running part's failure: $(cat "$log")"
  grep -q "Long-running parts started" "$log" && fail "the start went on after $entry: $(cat "$log")"
  flock -n "$dir/daemon.lock" true || fail "the lock is still held"
}
rm -f "$dir/control.sock" && echo "not the daemon's" >"$dir/control.sock"
expect_start_refused control.sock
rm -f "$dir/control.sock"
rm -f "$dir/helper.sock" && ln -s /etc/passwd "$dir/helper.sock"
expect_start_refused helper.sock
expect_eq "$(readlink "$dir/helper.sock")" /etc/passwd "the foreign link"
echo ok
