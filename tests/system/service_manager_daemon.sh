# The daemon as the service manager's stand-in runs it from its job file (its program and its
# standard error as the file names them): started at once,
# started again whenever it exits (a crash leaving a crash report that the next daemon's status
# counts), ended by bootout and loaded again by bootstrap, restarted by
# kickstart -k. While the uninstall holds the daemon's lock, every daemon the service manager
# starts exits at once, and the next one after the hold runs.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
launchd=$2
launchctl=$3
dir=/var/db/com.qk.vrx.remote-desktop
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
target=system/com.qk.vrx.remote-desktop.daemon
mkdir -p /var/db/jobs
plist=/var/db/jobs/com.qk.vrx.remote-desktop.daemon.plist
cat >"$plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>com.qk.vrx.remote-desktop.daemon</string>
  <key>ProgramArguments</key><array><string>$daemon</string></array>
  <key>StandardErrorPath</key><string>$log</string>
</dict></plist>
EOF
chmod 0644 "$plist"

"$launchd" --daemon-plist "$plist" --throttle 1 2>/var/db/jobs/launchd.log &
manager=$!
on_exit 'kill $manager 2>/dev/null; wait $manager 2>/dev/null || true'

running_pid() { "$launchctl" print "$target" 2>/dev/null | sed -n 's/^\tpid = //p'; }
# Counts of log lines; 0 before the log exists.
count_in_log() { local n; n=$(grep -c "$1" "$log" 2>/dev/null) || true; echo "${n:-0}"; }
started_times() { count_in_log "Long-running parts started"; }
runs_again_after() { local pid; pid=$(running_pid); [[ -n $pid && $pid != "$1" ]]; }
started_more_than() { (($(started_times) > $1)); }

wait_for 60 started_more_than 0 || fail "the daemon didn't start: $(cat /var/db/jobs/launchd.log)"
first=$(running_pid)
[[ -n $first ]] || fail "print names no running daemon: $("$launchctl" print "$target" 2>&1)"

# Started again when it exits, whatever the way. A kill leaves no crash report; a crash does,
# where the system's crash reporter leaves them, and the next daemon's status counts it.
reports=/Library/Logs/DiagnosticReports
kill -KILL "$first"
wait_for 60 runs_again_after "$first" || fail "not started again after it was killed"
wait_for 60 started_more_than 1 || fail "the new daemon didn't start its parts"
[[ -z $(ls -A "$reports" 2>/dev/null) ]] || fail "a kill left a crash report: $(ls "$reports")"
crashed=$(running_pid)
# An abort: a crash signal that the sanitizers' build lets end the process as it is.
kill -ABRT "$crashed"
wait_for 60 runs_again_after "$crashed" || fail "not started again after it crashed"
wait_for 60 started_more_than 2 || fail "the daemon after the crash didn't start its parts"
report=$(ls "$reports"/TovanRemoteDesktop-*.ips 2>/dev/null || true)
[[ $(echo "$report" | wc -w) == 1 ]] || fail "not one crash report: $(ls -la "$reports" 2>&1)"
grep -q "\"pid\":$crashed,.*\"signal\":\"SIGABRT\"" "$report" || fail "the report: $(cat "$report")"
grep -q "crashed (Aborted); its crash report is $report\.$" /var/db/jobs/launchd.log ||
  fail "no crash logged: $(cat /var/db/jobs/launchd.log)"
crash_line() { "$daemon" status 2>/dev/null | grep '^Crash reports:'; }
counted() { [[ $(crash_line) == *"1 in the last 14 days, the latest TovanRemoteDesktop's at "* ]]; }
wait_for 60 counted || fail "status doesn't count the crash: $("$daemon" status 2>&1)"

# kickstart -k ends it and starts it again.
second=$(running_pid)
capture "$launchctl" kickstart -k "$target"
expect_eq "$RC" 0 "kickstart -k"
wait_for 60 runs_again_after "$second" || fail "kickstart -k started no new daemon"

# bootout ends and unloads it; print then says there is no such job.
capture "$launchctl" bootout "$target"
expect_eq "$RC" 0 "bootout"
capture "$launchctl" print "$target"
expect_eq "$RC" 113 "print after bootout"
flock -n "$dir/daemon.lock" true || fail "the lock is still held after bootout"

# A job file others may write isn't loaded.
chmod 0664 "$plist"
capture "$launchctl" bootstrap system "$plist"
expect_eq "$RC" 5 "bootstrap of a job file others may write"
grep -q "isn't loaded: $plist: not root's, or others may write it\.$" /var/db/jobs/launchd.log ||
  fail "no reason for the refused job file: $(cat /var/db/jobs/launchd.log)"
chmod 0644 "$plist"

# The uninstall's hold: the daemon's lock taken before the job is loaded again. Each daemon
# the service manager starts meanwhile exits at once on the held lock.
exec 9>>"$dir/daemon.lock"
flock -n 9 || fail "the lock couldn't be held"
refusals() { count_in_log "^Another daemon is running.$"; }
refused_more_than() { (($(refusals) > $1)); }
before=$(started_times)
capture "$launchctl" bootstrap system "$plist"
expect_eq "$RC" 0 "bootstrap"
capture "$launchctl" bootstrap system "$plist"
expect_eq "$RC" 5 "a second bootstrap of a loaded job"
wait_for 60 refused_more_than 1 || fail "no daemon refused on the held lock: $(tail -5 "$log")"
expect_eq "$(started_times)" "$before" "parts started while the lock was held"
exec 9>&-
wait_for 60 started_more_than "$before" || fail "no daemon ran after the hold ended"
echo "ok"
