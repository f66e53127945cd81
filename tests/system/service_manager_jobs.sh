# The service manager's stand-in with the jobs an install left (trd-launchd --jobs): the login
# window's agent and the user's indicator run from their job files in /Library/LaunchAgents;
# print, bootout, bootstrap and kickstart -k of each through launchctl, the login window's
# domain as the process list names it; a sign-in ends the
# agent's job and loads the user's indicator job, run as that user (a crash of it leaving a crash
# report in that user's home folder); a job file removed isn't
# loaded at the next login window, and a missing daemon job file loads no daemon job.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
launchd=$1
launchctl=$2
ps=$3
state=/run/com.qk.vrx.remote-desktop
record=$state/console-user
agents=/Library/LaunchAgents
agent_plist=$agents/com.qk.vrx.remote-desktop.agent.plist
indicator_plist=$agents/com.qk.vrx.remote-desktop.indicator.plist
log=/var/log/trd-launchd.log
mkdir -p "$agents"
# job_file <file> <label> <program arguments...>
job_file() {
  local file=$1 label=$2 argument
  shift 2
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<plist version=\"1.0\"><dict><key>Label</key><string>$label</string>"
    echo '<key>ProgramArguments</key><array>'
    for argument in "$@"; do echo "<string>$argument</string>"; done
    echo '</array></dict></plist>'
  } >"$file"
  chmod 0644 "$file"
}
job_file "$agent_plist" com.qk.vrx.remote-desktop.agent /bin/sleep 1000
job_file "$indicator_plist" com.qk.vrx.remote-desktop.indicator /bin/sleep 1001
: >"$record"
chmod 0644 "$record"

"$launchd" --jobs --throttle 1 2>"$log" &
manager=$!
on_exit 'kill $manager 2>/dev/null; wait $manager 2>/dev/null || true'

field() { "$launchctl" print "$1" 2>/dev/null | sed -n "s/^\t$2 = //p"; }
# The pid of the running job once it runs its program (the first argument).
running() { local pid; pid=$(field "$1" pid); [[ -n $pid && $(readlink "/proc/$pid/exe") == "$2" ]]; }
running_other_than() { running "$1" "$2" && [[ $(field "$1" pid) != "$3" ]]; }
gone() { [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }
sleep_program=$(readlink -f /bin/sleep)

# The login window: the agent's job runs in a login window domain of its own.
login_window_domain() { sed -n 's/^trd-launchd: started the agent [0-9]* in \(loginwindow\/[0-9]*\)\.$/\1/p' "$log" | tail -1; }
wait_for 60 grep -q "started the agent" "$log" || fail "no agent job: $(cat "$log")"
domain=$(login_window_domain)
agent=$domain/com.qk.vrx.remote-desktop.agent
wait_for 60 running "$agent" "$sleep_program" || fail "print: $("$launchctl" print "$agent" 2>&1)"
first=$(field "$agent" pid)
expect_eq "$(tr '\0' ' ' <"/proc/$first/cmdline")" "/bin/sleep 1000 " "the agent job's arguments"
expect_eq "$(field "$agent" path)" "$agent_plist" "the agent job's file"
# The process list names the login window of nobody signed in by the domain's number, as the
# installer reads the domains of the agent's jobs from it (where the kernel keeps no audit
# sessions, the stand-in's own session records hold them).
if [[ $(cat /proc/self/sessionid) == 4294967295 ]]; then
  expect_eq "$("$ps" -axo pid=,uid=,comm= | awk '$3 ~ /loginwindow$/ {print "loginwindow/" $1, $2}')" \
    "$domain 0" "the process list's login window"
fi

# bootout ends and unloads it; bootstrap of its file loads and starts it again, once.
capture "$launchctl" bootout "$agent"
expect_eq "$RC" 0 "bootout of the agent"
wait_for 60 gone "$first" || fail "the agent outlived its bootout"
capture "$launchctl" print "$agent"
expect_eq "$RC" 113 "print after the agent's bootout"
capture "$launchctl" kickstart "$agent"
expect_eq "$RC" 113 "kickstart of an unloaded job"
capture "$launchctl" bootstrap "$domain" /var/db/other.plist
expect_eq "$RC" 5 "bootstrap of another file"
capture "$launchctl" bootstrap "$domain" "$agent_plist"
expect_eq "$RC" 0 "bootstrap of the agent"
capture "$launchctl" bootstrap "$domain" "$agent_plist"
expect_eq "$RC" 5 "a second bootstrap of the agent"
wait_for 60 running_other_than "$agent" "$sleep_program" "$first" || fail "not started by bootstrap"
second=$(field "$agent" pid)
capture "$launchctl" kickstart -k "$agent"
expect_eq "$RC" 0 "kickstart -k of the agent"
wait_for 60 running_other_than "$agent" "$sleep_program" "$second" || fail "kickstart -k started none"
third=$(field "$agent" pid)

# A sign-in ends the agent's job and loads the user's indicator job, run as the user.
uid=65534
printf 'Name=nobody\nUID=%s\nSession=901\nSessionInfo=%s 901 1\n' $uid $uid >"$record.part"
mv "$record.part" "$record"
indicator=gui/$uid/com.qk.vrx.remote-desktop.indicator
wait_for 60 gone "$third" || fail "the agent outlived the sign-in"
capture "$launchctl" print "$agent"
expect_eq "$RC" 113 "print of the agent after the sign-in"
wait_for 60 running "$indicator" "$sleep_program" || fail "no indicator job: $(cat "$log")"
shown=$(field "$indicator" pid)
expect_eq "$(stat -c %u "/proc/$shown")" "$uid" "the indicator job's user"
expect_eq "$(tr '\0' ' ' <"/proc/$shown/cmdline")" "/bin/sleep 1001 " "the indicator job's arguments"
capture "$launchctl" bootout "$indicator"
expect_eq "$RC" 0 "bootout of the indicator"
wait_for 60 gone "$shown" || fail "the indicator outlived its bootout"
capture "$launchctl" print "$indicator"
expect_eq "$RC" 113 "print after the indicator's bootout"
capture "$launchctl" bootstrap "gui/$uid" "$indicator_plist"
expect_eq "$RC" 0 "bootstrap of the indicator"
wait_for 60 running_other_than "$indicator" "$sleep_program" "$shown" || fail "not started by bootstrap"

# A crash of the user's job leaves its crash report in the user's home folder, written as the
# user (the account given a home in a private copy of the accounts).
home=/var/db/trd-nobody-home
mkdir -p "$home"
chown "$uid:$uid" "$home"
awk -F: -v OFS=: -v uid="$uid" -v home="$home" '$3 == uid { $6 = home } 1' /etc/passwd >/var/db/passwd
mount --bind /var/db/passwd /etc/passwd
crashed=$(field "$indicator" pid)
kill -SEGV "$crashed"
reports=$home/Library/Logs/DiagnosticReports
wait_for 60 grep -q "^trd-launchd: $indicator crashed (Segmentation fault); its crash report is $reports/sleep-.*\.ips\.$" "$log" ||
  fail "no crash report of the indicator: $(cat "$log")"
report=$(ls "$reports"/sleep-*.ips 2>/dev/null || true)
expect_eq "$(stat -c %u "$report")" "$uid" "the owner of the user's crash report"
grep -q "\"pid\":$crashed,.*\"job\":\"$indicator\"" "$report" || fail "the report: $(cat "$report")"
wait_for 60 running_other_than "$indicator" "$sleep_program" "$crashed" || fail "not started after its crash"

# Its job file removed, the next login window loads no agent job; there is no daemon job file.
rm "$agent_plist"
: >"$record.part"
mv "$record.part" "$record"
wait_for 60 grep -q "com.qk.vrx.remote-desktop.agent isn't loaded: $agent_plist: No such file or directory\.$" "$log" ||
  fail "the removed job file: $(cat "$log")"
capture "$launchctl" print "$(login_window_domain)/com.qk.vrx.remote-desktop.agent"
expect_eq "$RC" 113 "print of the agent without its job file"
capture "$launchctl" print system/com.qk.vrx.remote-desktop.daemon
expect_eq "$RC" 113 "print of the daemon without its job file"
echo ok
