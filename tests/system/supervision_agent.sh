# The installed daemon supervising its agent: with a user signed in at the console, the daemon
# launches the bundle's agent into that user's session, the agent connects; killed, it is
# started again after 1 s; at the daemon's stop its connection is closed and it exits 0; its
# standard error went to the daemon's child log. An agent stopped when its daemon was killed is
# ended by the next daemon before it launches its own; a FIFO in the child log's place holds up
# neither the launch nor the stop.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
agent=$2
log=/var/log/com.qk.vrx.remote-desktop.daemon.log

install_bundle "$daemon" "$agent"
mkdir -p /var/db/trd-test-agent
echo normal >/var/db/trd-test-agent/mode
printf 'Name=nobody\nUID=65534\nSession=900\nSessionInfo=65534 900 1\n' >/run/com.qk.vrx.remote-desktop/console-user

: >"$log"
"$contents/MacOS/TovanRemoteDesktop" 2>>"$log" &
pid=$!
leftover=
on_exit 'kill -KILL "$pid" $leftover 2>/dev/null || true'
wait_for 60 grep -q 'HelperSupervisorService\[508\]' "$log" || fail "no agent connected: $(cat "$log")"
grep -q 'HelperSupervisorService\[504\] Session helper [0-9]* started in audit session 900\.' "$log" ||
  fail "no start line: $(cat "$log")"
agent_pid=$(grep -o 'Session helper [0-9]* connected' "$log" | head -1 | awk '{print $3}')
expect_eq "$(tr '\0' '\n' <"/proc/$agent_pid/environ")" "PATH=/usr/bin:/bin:/usr/sbin:/sbin" "the agent's environment"
expect_eq "$(readlink "/proc/$agent_pid/cwd")" "/" "the agent's working directory"
expect_eq "$(readlink "/proc/$agent_pid/exe")" "$helper_dir/TovanRemoteDesktopHelper" "the agent's program"

kill -KILL "$agent_pid"
wait_for 60 grep -q 'HelperSupervisorService\[519\] Starting the session helper again in 00:00:01 (1 failures in a row)\.' "$log" ||
  fail "no back-off: $(cat "$log")"
connected_twice() { [[ $(grep -c 'HelperSupervisorService\[508\]' "$log") == 2 ]]; }
wait_for 60 connected_twice || fail "not started again: $(cat "$log")"
second=$(grep -o 'Session helper [0-9]* connected' "$log" | tail -1 | awk '{print $3}')

kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
expect_eq "$rc" 0 "the daemon's exit code"
grep -q "HelperSupervisorService\[515\] Session helper $second exited; peak footprint [0-9]* MiB of its 1024 MiB cap\." "$log" ||
  fail "no clean exit of the agent: $(cat "$log")"
grep -q "test agent $second: the daemon closed the connection" /var/db/com.qk.vrx.remote-desktop/logs/helper.log ||
  fail "the child log: $(cat /var/db/com.qk.vrx.remote-desktop/logs/helper.log)"

# An agent stopped when its daemon is killed doesn't outlive it: the next daemon ends it before
# it launches its own.
start_daemon() {
  : >"$log"
  "$contents/MacOS/TovanRemoteDesktop" 2>>"$log" &
  pid=$!
  wait_for 60 grep -q 'HelperSupervisorService\[508\]' "$log" || fail "no agent connected: $(cat "$log")"
}
start_daemon
leftover=$(grep -o 'Session helper [0-9]* connected' "$log" | head -1 | awk '{print $3}')
kill -STOP "$leftover"
kill -KILL "$pid"
wait "$pid" || true
start_daemon
gone() { [[ ! -e /proc/$1 ]] || grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null; }
gone "$leftover" || fail "the stopped agent $leftover lives on: $(cat "$log")"
grep -q "warn: TovanRemoteDesktop.Daemon.HelperSupervisorService\[0\] Session helper $leftover, left running by an earlier daemon, was ended." "$log" ||
  fail "no line about the stopped agent: $(cat "$log")"
agents=$(grep -c 'HelperSupervisorService\[504\]' "$log")
expect_eq "$agents" 1 "agents the new daemon started"
kill -TERM "$pid"
wait "$pid" || fail "the daemon's exit code: $?"
leftover=

# A FIFO in the child log's place neither holds up the launch nor the stop: the agent starts
# without its log, and the daemon says so.
child_log=/var/db/com.qk.vrx.remote-desktop/logs/helper.log
rm -f "$child_log" && mkfifo -m 0600 "$child_log"
start_daemon
grep -q "warn: TovanRemoteDesktop.Daemon.ChildLogFolder\[0\] The helper's log $child_log can't be opened; the helper starts without it." "$log" ||
  fail "no line about the child log: $(cat "$log")"
kill -TERM "$pid"
wait_for 60 eval '! kill -0 "$pid" 2>/dev/null' || fail "the daemon ignored SIGTERM: $(cat "$log")"
set +e
wait "$pid"
rc=$?
set -e
expect_eq "$rc" 0 "the daemon's exit code with a FIFO for the child log"
test -p "$child_log" || fail "the FIFO was replaced"
echo ok
