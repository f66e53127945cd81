# The bundle's uninstaller's "--stop" against the service manager's stand-in running the jobs an
# install left (trd-launchd --jobs): at the login window it ends and unloads the daemon's job
# and the login window's agent job, once a user is signed in that user's indicator job; run
# again with nothing loaded it succeeds. An unknown phase is refused.
#
#   uninstaller_stop.sh <trd-launchd> <launchctl> <uninstall.sh>
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
launchd=$1
launchctl=$2
uninstaller=$3
record=/run/com.qk.vrx.remote-desktop/console-user
log=/var/log/trd-launchd.log
mkdir -p /Library/LaunchDaemons /Library/LaunchAgents
# job_file <file> <label> <seconds to sleep>
job_file() {
  printf '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>Label</key><string>%s</string><key>ProgramArguments</key><array><string>/bin/sleep</string><string>%s</string></array></dict></plist>\n' \
    "$2" "$3" >"$1"
  chmod 0644 "$1"
}
job_file /Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist \
  com.qk.vrx.remote-desktop.daemon 1002
job_file /Library/LaunchAgents/com.qk.vrx.remote-desktop.agent.plist \
  com.qk.vrx.remote-desktop.agent 1000
job_file /Library/LaunchAgents/com.qk.vrx.remote-desktop.indicator.plist \
  com.qk.vrx.remote-desktop.indicator 1001
: >"$record"
chmod 0644 "$record"

"$launchd" --jobs --throttle 1 2>"$log" &
manager=$!
on_exit 'kill $manager 2>/dev/null; wait $manager 2>/dev/null || true'

pid_of() { "$launchctl" print "$1" 2>/dev/null | sed -n 's/^\tpid = //p'; }
runs() { [[ -n $(pid_of "$1") ]]; }
gone() { [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }
# stopped <target> <pid>: unloaded, and its process has ended.
stopped() {
  capture "$launchctl" print "$1"
  expect_eq "$RC" 113 "print of $1 after the stop"
  wait_for 60 gone "$2" || fail "$1 outlived the stop"
}

daemon=system/com.qk.vrx.remote-desktop.daemon
wait_for 60 runs "$daemon" || fail "no daemon job: $(cat "$log")"
wait_for 60 grep -q "started the agent" "$log" || fail "no agent job: $(cat "$log")"
domain=$(sed -n 's/^trd-launchd: started the agent [0-9]* in \(loginwindow\/[0-9]*\)\.$/\1/p' "$log" | tail -1)
agent=$domain/com.qk.vrx.remote-desktop.agent
wait_for 60 runs "$agent" || fail "the agent job doesn't run"
daemon_pid=$(pid_of "$daemon")
agent_pid=$(pid_of "$agent")

capture bash "$uninstaller" --stop
expect_eq "$RC" 0 "--stop at the login window: $OUT $ERR"
stopped "$daemon" "$daemon_pid"
# The process list names the login window by its domain where the kernel keeps no audit
# sessions; the installer's restart of the jobs reads it the same way.
if [[ $(cat /proc/self/sessionid) == 4294967295 ]]; then
  stopped "$agent" "$agent_pid"
fi

# A user signs in: the user's indicator job runs, and the stop ends it too.
uid=65534
printf 'Name=nobody\nUID=%s\nSession=901\nSessionInfo=%s 901 1\n' $uid $uid >"$record.part"
mv "$record.part" "$record"
indicator=gui/$uid/com.qk.vrx.remote-desktop.indicator
wait_for 60 runs "$indicator" || fail "no indicator job: $(cat "$log")"
indicator_pid=$(pid_of "$indicator")
capture bash "$uninstaller" --stop
expect_eq "$RC" 0 "--stop with a user signed in: $OUT $ERR"
stopped "$indicator" "$indicator_pid"

# Nothing loaded is nothing to stop; a phase it doesn't know is refused.
capture bash "$uninstaller" --stop
expect_eq "$RC" 0 "--stop with nothing loaded"
expect_eq "$OUT$ERR" "" "what --stop says of jobs that aren't loaded"
capture bash "$uninstaller" --stop-all
expect_eq "$RC" 2 "an unknown phase"
echo "ok"
