# The daemon as launchd runs it: makes its directory, takes the lock, starts its parts; a
# second daemon is refused and leaves the first untouched; SIGTERM, SIGINT and SIGQUIT each
# stop it cleanly with exit 0 and release the lock, which a new daemon takes at once.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
dir=/var/db/com.qk.vrx.remote-desktop
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
for signal in TERM INT QUIT; do
  : >"$log"
  "$daemon" 2>>"$log" &
  pid=$!
  wait_for 60 grep -q "Long-running parts started" "$log" || fail "no start: $(cat "$log")"
  expect_eq "$(stat -c '%a %u %F' "$dir")" "755 0 directory" "the directory"
  expect_eq "$(stat -c '%a %u %F' "$dir/daemon.lock")" "600 0 regular empty file" "the lock file"
  grep -q "info: TovanRemoteDesktop.Daemon.ServiceHost\[0\] Long-running parts started: CrashReportCount, StandardErrorRotationService," "$log" ||
    fail "start line: $(cat "$log")"

  capture "$daemon"
  expect_eq "$RC" 1 "exit code of a second daemon"
  expect_eq "$ERR" "Another daemon is running." "a second daemon's text"
  kill -0 "$pid" || fail "the first daemon is gone"
  if flock -n "$dir/daemon.lock" true; then fail "the lock isn't held any more"; fi

  kill "-$signal" "$pid"
  set +e
  wait "$pid"
  rc=$?
  set -e
  expect_eq "$rc" 0 "exit code after SIG$signal"
  grep -q "Every long-running part stopped." "$log" || fail "no stop line: $(cat "$log")"
  if grep -q "The daemon stopped" "$log"; then fail "an error line: $(cat "$log")"; fi
  flock -n "$dir/daemon.lock" true || fail "the lock is still held after SIG$signal"
done

# Every line the daemon wrote has the log layout.
grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\+00:00 (info|warn|fail|crit): TovanRemoteDesktop\.[A-Za-z.]+\[[0-9]+\]( .*)?$' "$log" &&
  fail "a line out of layout"

# Two daemons at the same moment: exactly one runs.
: >"$log"
"$daemon" 2>>"$log" &
a=$!
"$daemon" 2>>"$log" &
b=$!
# The refused one ends with 1 (the first of the two to end); the other runs on.
set +e
wait -n -p gone "$a" "$b"
rc=$?
set -e
expect_eq "$rc" 1 "exit code of the refused daemon: $(cat "$log")"
grep -q "Another daemon is running." "$log" || fail "the refusal's text: $(cat "$log")"
running=$a
[[ $gone == "$a" ]] && running=$b
wait_for 60 grep -q "Long-running parts started" "$log" || fail "neither started"
kill -0 "$running" || fail "no daemon runs: $(cat "$log")"
kill -TERM "$running"
wait "$running" || fail "the daemon's exit after SIGTERM"
echo ok
