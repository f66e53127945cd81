# Standard error is rotated at start when it is the daemon's log of 4 MiB or more: the older
# lines go to ".1.log" (cut to 32 MiB) and the new file's first line names it. Below 4 MiB, or
# on any other file, nothing is rotated.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
previous=/var/log/com.qk.vrx.remote-desktop.daemon.1.log

start_and_stop() {
  "$daemon" 2>>"$1" &
  local pid=$!
  wait_for 60 grep -qa "Long-running parts started" "$1" || fail "no start in $1"
  kill -TERM "$pid"
  wait "$pid" || fail "exit code $?"
}

rm -f /var/log/*
head -c 4194303 /dev/zero | tr '\0' x >"$log"
start_and_stop "$log"
[[ ! -e $previous ]] || fail "rotated below 4 MiB"

rm -f /var/log/*
head -c 4194304 /dev/zero | tr '\0' x >"$log"
chmod 0640 "$log"
start_and_stop "$log"
expect_eq "$(stat -c %s "$previous")" 4194304 "the previous generation's size"
first=$(head -n 1 "$log")
[[ $first =~ ^[0-9T:.+-]+\ info:\ TovanRemoteDesktop\.Daemon\.StandardErrorRotationService\[1501\]\ Log\ rotated:\ the\ lines\ before\ this\ one\ are\ in\ /var/log/com\.qk\.vrx\.remote-desktop\.daemon\.1\.log\.$ ]] ||
  fail "first line of the new file: $first"
expect_eq "$(stat -c %a "$log")" 640 "the new file's mode"

rm -f /var/log/*
head -c $((40 * 1048576)) /dev/zero | tr '\0' x >"$log"
echo leftover >"$log.new"
start_and_stop "$log"
expect_eq "$(stat -c %s "$previous")" 33554432 "a cut previous generation"
[[ ! -e $log.new ]] || fail "the leftover .new stayed"

# Standard error on another file is never rotated.
rm -f /var/log/*
other=/var/log/elsewhere.log
head -c 4194304 /dev/zero | tr '\0' x >"$other"
start_and_stop "$other"
[[ -z $(find /var/log -name '*.1.log') ]] || fail "another file was rotated"
echo ok
