# The local Stop across a restart of the installed daemon: the agent reports the local user's
# Stop Sharing; the daemon blocks new sessions for 5 minutes, saves the block in "local-stop"
# (root's, 0600), records it in the audit trail and logs it; stopped and started again it
# restores the same block and keeps it, and the audit numbers go on. A block found expired at
# start is removed.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
agent=$2
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
db=/var/db/com.qk.vrx.remote-desktop

install_bundle "$daemon" "$agent"
mkdir -p /var/db/trd-test-agent
printf 'Name=nobody\nUID=65534\nSession=900\nSessionInfo=65534 900 1\n' >/run/com.qk.vrx.remote-desktop/console-user

pid=
on_exit '[[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true'
start_daemon() {
  "$contents/MacOS/TovanRemoteDesktop" 2>>"$log" &
  pid=$!
}
stop_daemon() {
  kill -TERM "$pid"
  set +e
  wait "$pid"
  local rc=$?
  set -e
  pid=
  expect_eq "$rc" 0 "the daemon's exit code"
}
record_of() { grep -l "\"type\":\"$1\"" "$db"/audit/*.json 2>/dev/null | head -1; }

echo stop >/var/db/trd-test-agent/mode
: >"$log"
start_daemon
wait_for 60 grep -q 'IndicatorSupervisorService\[610\]' "$log" || fail "no local Stop: $(cat "$log")"
grep -q 'warn: TovanRemoteDesktop.Daemon.IndicatorSupervisorService\[610\] The local user stopped remote access: 0 session(s) ended, new ones blocked for 5 minutes\.' "$log" ||
  fail "the Stop's line: $(cat "$log")"
[[ -f $db/local-stop ]] || fail "no local-stop"
expect_eq "$(stat -c '%u %a' "$db/local-stop")" "0 600" "local-stop's owner and mode"
until=$(cat "$db/local-stop")
[[ $until =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{7}\+00:00$ ]] ||
  fail "local-stop holds [$until]"
wait_for 60 record_of localStop >/dev/null || fail "no localStop record: $(ls -l "$db/audit")"
stop_record=$(cat "$(record_of localStop)")
[[ $stop_record == *'"accountSid":"FFFFEEEE-DDDD-CCCC-BBBB-AAAA0000FFFE","sessionsEnded":0,"blockedUntil":"'* ]] ||
  fail "the localStop record: $stop_record"
# The record's end is the saved one, in its own form.
expect_eq "${stop_record#*\"blockedUntil\":\"}" "${until:0:27}Z\"}" "the record's block end"
stop_daemon
[[ -f $db/local-stop ]] || fail "the block in force was removed at the stop"

echo normal >/var/db/trd-test-agent/mode
start_daemon
wait_for 60 grep -q 'ActiveSessions\[1401\]' "$log" || fail "not restored: $(cat "$log")"
grep -q "info: TovanRemoteDesktop.Core.Sessions.ActiveSessions\[1401\] A local Stop from before the daemon started still blocks new sessions, until $until\." "$log" ||
  fail "the restored block: $(grep 1401 "$log")"
expect_eq "$(cat "$db/local-stop")" "$until" "local-stop after the restart"
# The numbers went on: this start's record comes after the Stop's.
wait_for 60 test -f "$db/audit/00000000000000000003.json" || fail "records: $(ls "$db/audit")"
grep -q '"sequence":3,.*"type":"agentStarted"' "$db/audit/00000000000000000003.json" ||
  fail "the third record: $(cat "$db/audit/00000000000000000003.json")"
stop_daemon

# A block that ended while the daemon was away is removed at start, and nothing is restored.
printf '2000-01-01T00:00:00.0000000+00:00' >"$db/local-stop"
: >"$log"
start_daemon
wait_for 60 grep -q 'HelperSupervisorService\[508\]' "$log" || fail "no agent: $(cat "$log")"
[[ ! -e $db/local-stop ]] || fail "an expired block was kept"
! grep -q 'ActiveSessions\[14' "$log" || fail "an expired block was logged: $(cat "$log")"
stop_daemon
echo ok
