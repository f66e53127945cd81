# The installed daemon and the real agent program on an X display of their own.
# Signed in: the daemon launches the bundle's agent through the launchctl stand-in into the
# console user's session, with only PATH and the session's display in its environment, "/" as
# its working directory, /dev/null for input and output and its standard error in the child
# log; the agent connects and is accepted; killed, it is launched again; the daemon's SIGTERM
# ends it and the daemon exits 0.
# At the login window: the service-manager stand-in runs the agent with --login-window, the
# daemon accepts that connection, and a client the daemon didn't launch gets nothing; the same
# with the agent in a kernel audit session, where this kernel lets root open one.
# Runs as root in a private mount namespace with tmpfs over /var/db, /var/log and /run.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
agent=$2
launchd=$3
probe=$4
command -v Xvfb >/dev/null || {
  echo "skipped: needs Xvfb"
  exit 77
}
# The console record and the stand-ins' session records live under /run.
mount -t tmpfs -o mode=0755 tmpfs /run
state=/run/com.qk.vrx.remote-desktop
sessions=$state/audit-sessions
mkdir -m 0755 "$state"
mkdir -m 0700 "$sessions"
dir=/var/db/com.qk.vrx.remote-desktop
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
helper_log=$dir/logs/helper.log
work=$(mktemp -d /var/db/console-agent.XXXXXX)

pids=()
xvfb=
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  # Xvfb ends on SIGTERM, removing its lock and socket from the shared /tmp.
  if [[ -n $xvfb ]]; then kill -TERM "$xvfb" 2>/dev/null || true; fi
  for p in "${pids[@]}" $xvfb; do wait "$p" 2>/dev/null || true; done
}
on_exit cleanup

# An X display of our own: Xvfb writes its number once it accepts connections.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
wait_for 60 grep -q '^[0-9]' "$work/display" || fail "Xvfb didn't start: $(cat "$work/xvfb.log")"
display=":$(head -1 "$work/display")"

contents="/var/db/install/Tovan Remote Desktop.app/Contents"
helper_dir="$contents/Helpers/Tovan Remote Desktop.app/Contents/MacOS"
helper="$helper_dir/TovanRemoteDesktopHelper"
mkdir -p "$contents/MacOS" "$helper_dir"
cp "$daemon" "$contents/MacOS/TovanRemoteDesktop"
cp "$agent" "$helper"
chmod -R go-w /var/db/install

show() { echo "--- daemon log:"; cat "$log"; echo "--- helper log:"; cat "$helper_log" 2>/dev/null || true; }
start_daemon() {
  : >"$log"
  "$contents/MacOS/TovanRemoteDesktop" 2>>"$log" &
  daemon_pid=$!
  pids+=("$daemon_pid")
}
stop_daemon() {
  kill -TERM "$daemon_pid"
  set +e
  wait "$daemon_pid"
  daemon_rc=$?
  set -e
  # Under the sanitizers, a report in the daemon's log fails the test too.
  ! grep -q 'Sanitizer' "$log" || fail "a sanitizer report: $(show)"
}
# The pids in the log's lines of one event, in order.
pids_of() { grep -o "HelperSupervisorService\[$1\] Session helper [0-9]*" "$log" | awk '{print $4}'; }
# The process holds a connection to our Xvfb: one of its sockets is the peer of one of Xvfb's.
x_client() {
  ss -xp | awk -v me="pid=$1," -v x="pid=$xvfb," \
    '$9 ~ x { xvfb[$8] = 1 } $9 ~ me { mine[$6] = 1 } END { for (i in mine) if (i in xvfb) exit 0; exit 1 }'
}
count_of() { grep -c "HelperSupervisorService\[$1\]" "$log" || true; }

# --- Signed in: the console user's session, with the display as its own. -------------------
uid=65534
# Where the kernel keeps audit sessions, the daemon's and its children's is the console's.
asid=$(cat /proc/self/sessionid 2>/dev/null || echo 4294967295)
[[ $asid == 4294967295 ]] && asid=900
printf 'Name=nobody\nUID=%s\nSession=%s\nSessionInfo=%s %s 1\n' $uid "$asid" $uid "$asid" >"$state/console-user"
printf 'uid=%s\ndisplay=%s\n' $uid "$display" >"$sessions/session-$asid"
chmod 0600 "$sessions/session-$asid"

start_daemon
wait_for 60 grep -q 'HelperSupervisorService\[508\]' "$log" || fail "no agent connected: $(show)"
first=$(pids_of 504 | head -1)
expect_eq "$(pids_of 508 | head -1)" "$first" "the agent that connected"
grep -q "HelperSupervisorService\[504\] Session helper $first started in audit session $asid\." "$log" ||
  fail "no start line: $(show)"
# launchctl ran the agent in its own process: the pid the daemon spawned is the agent's.
expect_eq "$(readlink "/proc/$first/exe")" "$helper" "the agent's program"
expect_eq "$(tr '\0' ' ' <"/proc/$first/cmdline")" "$helper " "the agent's command line"
expect_eq "$(tr '\0' '\n' <"/proc/$first/environ" | sort)" \
  "$(printf 'DISPLAY=%s\nPATH=/usr/bin:/bin:/usr/sbin:/sbin' "$display")" "the agent's environment"
expect_eq "$(readlink "/proc/$first/cwd")" "/" "the agent's working directory"
expect_eq "$(readlink "/proc/$first/fd/0")" "/dev/null" "the agent's standard input"
expect_eq "$(readlink "/proc/$first/fd/1")" "/dev/null" "the agent's standard output"
expect_eq "$(readlink "/proc/$first/fd/2")" "$helper_log" "the agent's standard error"

# Killed, it is launched again after the first back-off, and connects again.
kill -KILL "$first"
wait_for 60 grep -q 'HelperSupervisorService\[519\] Starting the session helper again in 00:00:01 (1 failures in a row)\.' "$log" ||
  fail "no back-off: $(show)"
connected_twice() { [[ $(count_of 508) == 2 ]]; }
wait_for 60 connected_twice || fail "not launched again: $(show)"
second=$(pids_of 508 | tail -1)
[[ $second != "$first" ]] || fail "the same agent connected twice: $(show)"
expect_eq "$(readlink "/proc/$second/exe")" "$helper" "the second agent's program"

# SIGTERM: the daemon closes the connection, the agent exits 0, and so does the daemon.
stop_daemon
expect_eq "$daemon_rc" 0 "the daemon's exit code"
grep -q "HelperSupervisorService\[515\] Session helper $second exited; peak footprint [0-9]* MiB of its 1024 MiB cap\." "$log" ||
  fail "no clean exit of the agent: $(show)"
[[ ! -e /proc/$second ]] || fail "the agent $second outlived the daemon"
grep -q "  $second  .*Exiting with 0 (closed)\." "$helper_log" || fail "the agent's own end: $(show)"

# --- The login window: nobody signed in. ---------------------------------------------------
: >"$state/console-user"
rm -f "$sessions/session-$asid"
start_daemon
wait_for 60 grep -q 'HelperSupervisorService\[526\]' "$log" || fail "not waiting for the login window's agent: $(show)"
"$launchd" --helper "$helper" --display "$display" --throttle 1 2>"$work/launchd.log" &
launchd_pid=$!
pids+=("$launchd_pid")
wait_for 60 grep -q 'HelperSupervisorService\[527\]' "$log" ||
  fail "the login window's agent wasn't accepted: $(show; cat "$work/launchd.log")"
attached=$(pids_of 527 | head -1)
expect_eq "$(ps -o ppid= -p "$attached" | tr -d ' ')" "$launchd_pid" "the parent of the login window's agent"
expect_eq "$(tr '\0' ' ' <"/proc/$attached/cmdline")" "$helper --login-window " "the login window agent's command line"
expect_eq "$(tr '\0' '\n' <"/proc/$attached/environ" | sort)" \
  "$(printf 'DISPLAY=%s\nPATH=/usr/bin:/bin:/usr/sbin:/sbin' "$display")" "the login window agent's environment"

# It shows the login window on the session's display: it holds a connection to our Xvfb.
wait_for 60 x_client "$attached" || fail "the login window's agent isn't a client of $display: $(ss -xp)"
# Clients the daemon didn't launch, root's and another user's, get nothing at all.
expect_eq "$("$probe" hello "$dir/helper.sock" helper 1)" "closed after 0 bytes" "a root client's Hello"
# Another user can't open the socket; a root client that turns into another user once
# connected gets nothing either.
capture "$probe" --as $uid hello "$dir/helper.sock" helper 1
expect_eq "$OUT" "connect failed: Permission denied" "another user's connect"
expect_eq "$("$probe" --as $uid --drop-after-connect hello "$dir/helper.sock" helper 1)" "closed after 0 bytes" \
  "a client that changed its user"
# Refusals are logged one line of a kind a minute: the root client's, and the other client's
# unless the daemon read it before it changed its user (then it is of the same kind).
refused() {
  grep -q 'HelperSupervisorService\[521\] Helper connection refused as it was accepted: CallerRejected, WrongProcess\.' "$log"
}
wait_for 60 refused || fail "the root client's refusal: $(show)"
[[ -z $(grep -o 'HelperSupervisorService\[521\] .*' "$log" | sort | uniq -d) ]] ||
  fail "a refusal of one kind logged twice: $(show)"
# The login window's agent is still the one connected.
kill -0 "$attached" || fail "the login window's agent is gone: $(show)"
expect_eq "$(count_of 527)" 1 "login window attachments"

kill -TERM "$launchd_pid"
wait "$launchd_pid" || fail "trd-launchd's exit: $(cat "$work/launchd.log")"
[[ ! -e /proc/$attached ]] || fail "the login window's agent outlived trd-launchd"

# Where the kernel keeps audit sessions, the agent is in trd-launchd's: the same again with
# trd-launchd in a kernel session of its own (setting a process's login uid opens one), where
# this kernel lets root do that.
in_kernel_session='echo 0 >/proc/self/loginuid && exec "$@"'
if bash -c "$in_kernel_session" - true 2>/dev/null; then
  bash -c "$in_kernel_session" - "$launchd" --helper "$helper" --display "$display" --throttle 1 \
    2>>"$work/launchd.log" &
  launchd_pid=$!
  pids+=("$launchd_pid")
  attached_twice() { [[ $(count_of 527) == 2 ]]; }
  wait_for 60 attached_twice || fail "not accepted in a kernel audit session: $(show; cat "$work/launchd.log")"
  attached=$(pids_of 527 | tail -1)
  [[ $(cat "/proc/$attached/sessionid") != 4294967295 ]] || fail "the agent isn't in a kernel audit session"
  kill -TERM "$launchd_pid"
  wait "$launchd_pid" || fail "trd-launchd's exit: $(cat "$work/launchd.log")"
fi
stop_daemon
expect_eq "$daemon_rc" 0 "the daemon's exit code at the login window"
! grep -q 'Sanitizer' "$helper_log" "$work/launchd.log" || fail "a sanitizer report: $(show; cat "$work/launchd.log")"
echo ok
