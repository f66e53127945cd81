# The command line's verbs as a person and an install script run them, against the real daemon
# enrolled with the local backend: "status" line by line, "enroll" with the token on standard
# input, "access-key" on a real terminal (tmux) with echo off while the key is typed, and the
# client's failures: no daemon, a caller without root, a listener that isn't root's. Secrets
# never show on a process's command line or in the daemon's log.
#
#   cli_verbs.sh <daemon built for the local backend at 127.0.0.1:8443> <tools folder>
source "$(dirname "$0")/lib.sh"
require_root
command -v tmux >/dev/null || { echo "skipped: no tmux"; exit 77; }
command -v node >/dev/null || { echo "skipped: no node"; exit 77; }
# A network of its own: the backend's fixed port is this test's alone.
enter_network_namespace "$@"
enter_namespace "$@"
daemon_build=$1
tools=$2
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
make_work
# The terminal's server has a socket of this run's own: a name in the machine's shared socket
# folder would be another run's too. It ends before the work folder goes.
tmux_socket=$work/tmux.sock
on_exit 'tmux -S "$tmux_socket" kill-server 2>/dev/null || true; end_work'

# The program as installed, so that the daemon runs from the bundle's layout.
contents="/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app/Contents"
mkdir -p "$contents/MacOS"
cp "$daemon_build" "$contents/MacOS/TovanRemoteDesktop"
cli="$contents/MacOS/TovanRemoteDesktop"
socket=/var/db/com.qk.vrx.remote-desktop/control.sock
log=/var/log/com.qk.vrx.remote-desktop.daemon.log

# The local backend behind an authority only this namespace trusts.
start_local_backend "$work" "$tools"
token() { node "$tools/backend/backend.mjs" token --state "$work/backend"; }

start_daemon() {
  "$cli" 2>>"$log" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  wait_for 60 grep -qs "Control socket listening." "$log" || fail "no control socket"
}
stop_daemon() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
}

# No daemon: one attempt, at once.
capture "$cli" status
expect_eq "$RC" 3 "status without a daemon"
expect_eq "$ERR" "Tovan Remote Desktop isn't running. Restart the computer to start it." "its text"
# Standard error that can't be written takes nothing from the verb's own exit code.
capture bash -c '"$1" status 2>/dev/full' _ "$cli"
expect_eq "$RC" 3 "status without a daemon, its text to a full disk"
capture bash -c '"$1" no-such-verb 2>/dev/full' _ "$cli"
expect_eq "$RC" 2 "the usage text to a full disk"

start_daemon
# The crash reports are counted by the daemon's first part, as it starts.
wait_for 60 bash -c "'$cli' status | grep -q '^Crash reports:   none'" || fail "no crash-report count"
# The update service decides at its start that this build runs no checks.
wait_for 60 bash -c "'$cli' status | grep -q '^Update check:    off for this build or install'" ||
  fail "the update check's state isn't shown"

# The report of a daemon that isn't enrolled, line by line. The audit trail's count depends on
# what the daemon has recorded and sent so far, so it reads N here.
report() {
  capture "$cli" status
  OUT=$(sed -E 's/^(Audit trail:     recording; )[0-9]+ waiting/\1N waiting/' <<<"$OUT")
}
report
expect_eq "$RC" 0 "status"
expect_eq "$OUT" "Version:         1.0.0.0
Enrollment:      not enrolled
Connection:      offline
Active sessions: 0
Last update:     none
Update check:    off for this build or install
Screen & input:  not ready
Faults:          none
Audit trail:     recording; N waiting to be sent
Crash reports:   none in the last 14 days" "the report before enrolling"
expect_eq "$ERR" "" "status's standard error"
capture bash -c '"$1" status >/dev/full' _ "$cli"
expect_eq "$RC" 0 "status with its report to a full disk"

# A caller without root, and standard input that holds no token, ask the daemon nothing.
capture "${nobody[@]}" "$cli" status
expect_eq "$RC" 4 "status without root"
expect_eq "$ERR" "Run this with sudo." "its text"
for input in "" "$(head -c 1100 /dev/zero | tr '\0' t)" "two words" $'\xff\xfe'; do
  capture bash -c 'printf %s "$1" | "$2" enroll --report-outcome' _ "$input" "$cli"
  expect_eq "$RC" 6 "enroll of bad input"
  expect_eq "$OUT" "tokenRejected" "its outcome"
  expect_eq "$ERR" "Standard input doesn't hold a registration token. Generate a new install command in Tovan Network and run it." "its text"
done
capture bash -c 'printf "token\nnot-a-key\n" | "$1" enroll --access-key-input' _ "$cli"
expect_eq "$RC" 2 "enroll with a line after the token that isn't a key"
# Standard input that can't be read at all: a directory, or a file open only for writing.
for stdin in directory write-only; do
  with_stdin() { if [[ $stdin == directory ]]; then "$@" </; else "$@" 0>"$work/written"; fi; }
  capture with_stdin "$cli" enroll --report-outcome
  expect_eq "$RC" 6 "enroll with standard input $stdin"
  expect_eq "$OUT" "tokenRejected" "its outcome"
  expect_eq "$ERR" "Standard input doesn't hold a registration token. Generate a new install command in Tovan Network and run it." "its text"
  capture with_stdin "$cli" access-key set --access-key-input
  expect_eq "$RC" 2 "access-key set --access-key-input with standard input $stdin"
  expect_eq "$ERR" "Standard input isn't an access key, so nothing was changed. Pipe in the new access key on one line." "its text"
done
[[ ! -s $work/backend/received.jsonl ]] || fail "the backend was asked: $(cat "$work/backend/received.jsonl")"

# A refused token, then one the backend redeems. The token is never on a command line.
capture bash -c 'echo unknown-token | "$1" enroll --report-outcome' _ "$cli"
expect_eq "$RC" 6 "enroll with a refused token"
expect_eq "$OUT" "tokenRejected" "its outcome"
expect_eq "$ERR" "The registration token was refused: it isn't one, or it has expired or been used. Generate a new install command in Tovan Network." "its text"
install_token=$(token)
printf '%s' "$install_token" >"$work/token"
# Whether a process's command line or environment holds the text in the file (read from the
# file, so that grep's own command line doesn't).
on_a_command_line() { grep -q -a -F -f "$1" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null; }
mkfifo "$work/token.fifo"
"$cli" enroll <"$work/token.fifo" >"$work/enroll.out" 2>"$work/enroll.err" &
enroll_pid=$!
exec {fifo}>"$work/token.fifo"
# While the verb waits for its input, no process's command line holds the token.
on_a_command_line "$work/token" && fail "the token is on a command line"
printf '%s\n' "$install_token" >&"$fifo"
exec {fifo}>&-
wait "$enroll_pid" || fail "enroll exited $?: $(cat "$work/enroll.err")"
expect_eq "$(cat "$work/enroll.out")" "This computer is enrolled." "enroll's text"

report
expect_eq "$OUT" "Version:         1.0.0.0
Enrollment:      enrolled
Access key:      none: sessions prove none
Connection:      offline
Active sessions: 0
Last update:     none
Update check:    off for this build or install
Screen & input:  not ready
Faults:          none
Audit trail:     recording; N waiting to be sent
Crash reports:   none in the last 14 days" "the report once enrolled"

# access-key set on a terminal: the key shown while a hold keeps new sessions out, typed back
# with echo off, the screen cleared.
tmux -S "$tmux_socket" new-session -d -s cli -x 200 -y 50 "bash --norc --noprofile"
pane() { tmux -S "$tmux_socket" capture-pane -p -t cli; }
type_keys() { tmux -S "$tmux_socket" send-keys -t cli "$@"; }
# An empty screen before the next command, so that what a wait looks for can only be the new
# command's: typed ahead with "clear;", a loaded machine shows the last command's text for a
# while, and keys meant for the new one (a Ctrl-C above all) would reach the shell instead.
clear_screen() {
  type_keys "clear" Enter
  wait_for 60 bash -c "[[ \$(tmux -S '$tmux_socket' capture-pane -p -t cli | tr -d ' \n') == '\$' ]]" ||
    fail "the screen wasn't cleared: $(pane)"
}
# Connections to the control socket (the daemon binds it through its directory's descriptor,
# so the kernel names it by that path).
held_connections() { ss -x | grep -c 'control\.sock ' || true; }
type_keys "PS1='$ '; '$cli' access-key set; echo \"exit=\$?\"" Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'Press Enter to show the access key:'" ||
  fail "no introduction: $(pane)"
type_keys Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'Type the access key again'" ||
  fail "no key shown: $(pane)"
key=$(pane | grep -oE '^    [0-9A-Z]{4}(-[0-9A-Z]{4}){6}$' | tr -d ' ')
[[ -n $key ]] || fail "no key on the screen: $(pane)"
(($(held_connections) >= 1)) || fail "no hold while the key is shown"
printf '%s' "$key" >"$work/key"
on_a_command_line "$work/key" && fail "the key is on a command line"
lower=$(echo "$key" | tr 'A-Z' 'a-z' | tr -d -)
type_keys -l "$lower"
sleep 0.1
pane | grep -q -- "$lower" && fail "the typed key was echoed"
type_keys Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'exit=0'" || fail "access-key set: $(pane)"
screen=$(pane)
[[ $screen != *"$key"* ]] || fail "the key is still on the screen"
[[ $screen == *"The access key is confirmed and cleared from the screen. If scrolling up still shows it, close this window."* ]] ||
  fail "not cleared: $screen"
key_id=$(echo "$screen" | grep -oE 'The access key is set \(ID [0-9a-f]+\)' | grep -oE '[0-9a-f]{16}')
[[ -n $key_id ]] || fail "no key id: $screen"
wait_for 60 bash -c "(( \$(ss -x | grep -c 'control\.sock ' || true) == 0 ))" || fail "the hold outlived the verb"
capture "$cli" status
[[ $OUT == *"Access key:      set (ID $key_id): every session proves it"* ]] || fail "status after set: $OUT"

# Interrupted while the key is typed: echo comes back.
# (An interrupted command line ends there, so the exit code is asked for after it.)
clear_screen
type_keys "'$cli' access-key set" Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'Press Enter to show the access key:'" || fail "no prompt: $(pane)"
type_keys Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'Type the access key again'" || fail "no key: $(pane)"
type_keys -l "half"
type_keys C-c
type_keys "echo \"exit=\$?\"" Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'exit=130'" || fail "not interrupted: $(pane)"
clear_screen
type_keys "stty -a | grep -oE '(^| )-?echo( |$)'" Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -qE '^ ?-?echo ?$'" || fail "no stty: $(pane)"
pane | grep -qE '^ ?echo ?$' || fail "echo stayed off: $(pane)"
pane | grep -q half && fail "what was typed with echo off shows"
capture "$cli" status
[[ $OUT == *"set (ID $key_id)"* ]] || fail "an interrupted set changed the key: $OUT"

# access-key remove, confirmed on the terminal.
clear_screen
type_keys "'$cli' access-key remove; echo \"exit=\$?\"" Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'Type yes to remove it:'" || fail "no question: $(pane)"
type_keys "yes" Enter
wait_for 60 bash -c "tmux -S '$tmux_socket' capture-pane -p -t cli | grep -q 'exit=0'" || fail "access-key remove: $(pane)"
pane | grep -q "The access key is removed: remote sessions to this computer no longer prove one." || fail "$(pane)"
capture "$cli" status
[[ $OUT == *"Access key:      removed: sessions prove none, and Brackwater may refuse to connect until access-key set sets a new one"* ]] ||
  fail "status after remove: $OUT"

# A key from standard input; with --if-none a protected computer keeps what it has.
key_text=$(printf '%s' "$key" | tr A-Z a-z)
printf '%s\r\n' "$key_text" >"$work/key.crlf"
capture bash -c '"$1" access-key set --access-key-input <"$2"' _ "$cli" "$work/key.crlf"
expect_eq "$RC" 0 "access-key set --access-key-input"
[[ $OUT == "The access key is set (ID $key_id): every remote session to this computer must prove it." ]] || fail "$OUT"
capture bash -c '"$1" access-key set --access-key-input --if-none <"$2"' _ "$cli" "$work/key.crlf"
expect_eq "$RC" 6 "--if-none on a protected computer"
wrong=${key_text:0:32}$([[ ${key_text:32:1} == 0 ]] && echo 1 || echo 0)${key_text:33}
printf '%s\n' "$wrong" >"$work/wrong"
capture bash -c '"$1" access-key set --access-key-input <"$2"' _ "$cli" "$work/wrong"
expect_eq "$RC" 2 "a key with a wrong check symbol"
expect_eq "$ERR" "Standard input isn't an access key, so nothing was changed. Pipe in the new access key on one line." "its text"
capture "$cli" access-key remove --confirmed
expect_eq "$RC" 0 "access-key remove --confirmed"

# Enrolling again with a key on the line after the token, for the installing app.
{ token; printf '%s\n' "$key"; } >"$work/token-and-key"
capture bash -c '"$1" enroll --access-key-input --report-outcome <"$2"' _ "$cli" "$work/token-and-key"
expect_eq "$RC" 0 "enroll with a key: $ERR"
expect_eq "$OUT" "enrolled" "its outcome"
capture "$cli" status
[[ $OUT == *"Access key:      set (ID $key_id)"* ]] || fail "status after enrolling with a key: $OUT"
# An installing app that ignores SIGPIPE and has closed its end of the outcome's pipe: the
# enrollment is done all the same, and the verb ends with its own code.
token >"$work/token-unread"
closed_output() {
  perl -e '$SIG{PIPE} = "IGNORE"; pipe(my $r, my $w) or die; close $r;
    open(STDOUT, ">&", $w) or die; close $w; exec @ARGV or die' "$@"
}
capture closed_output "$cli" enroll --report-outcome <"$work/token-unread"
expect_eq "$RC" 0 "enroll whose outcome can't be written: $ERR"
[[ $ERR == "This computer is enrolled."* ]] || fail "its text: $ERR"
capture "$cli" status
[[ $OUT == *"Enrollment:      enrolled"* ]] || fail "status after an enrollment whose outcome went unread: $OUT"

# Nothing secret reached the daemon's log.
grep -q -F -f "$work/token" "$log" && fail "the token is in the log"
grep -q -i -F -f "$work/key" "$log" && fail "the key is in the log"
grep -q -i -F -e "$(tr -d - <"$work/key")" "$log" && fail "the key is in the log"

# "enroll" started before the daemon: tried once a second until it answers.
stop_daemon
( sleep 2; "$cli" 2>>"$log" & echo $! >"$work/late.pid"; wait ) &
pids+=($!)
capture bash -c 'echo unknown-token | "$1" enroll --report-outcome' _ "$cli"
expect_eq "$OUT" "tokenRejected" "enroll that waited for the daemon: $ERR"
kill -TERM "$(cat "$work/late.pid")"
wait_for 60 bash -c "! kill -0 $(cat "$work/late.pid") 2>/dev/null" || fail "the daemon didn't stop"

# A listener that isn't root's gets nothing.
rm -f "$socket"
chmod 0777 /var/db/com.qk.vrx.remote-desktop
chmod 0777 "$work"
"${nobody[@]}" node -e '
const fs = require("fs"), [path, report] = process.argv.slice(1);
const server = require("net").createServer((c) => {
  let n = 0;
  c.on("data", (d) => { n += d.length; });
  c.on("close", () => { fs.writeFileSync(report + ".bytes", String(n)); process.exit(0); });
});
server.listen(path, () => fs.writeFileSync(report, ""));
' "$socket" "$work/foreign" &
foreign=$!
wait_for 60 test -e "$work/foreign" || fail "no foreign listener"
capture "$cli" status
expect_eq "$RC" 5 "status against a foreign listener"
expect_eq "$ERR" "Nothing was sent: the program listening isn't Tovan Remote Desktop. Restart the computer, then try again." "its text"
wait "$foreign"
expect_eq "$(cat "$work/foreign.bytes")" 0 "bytes the foreign listener got"

# keep-installer refuses without root before anything is touched.
capture "${nobody[@]}" "$cli" keep-installer /tmp/x.pkg
expect_eq "$RC" 4 "keep-installer without root"
expect_eq "$ERR" "keep-installer runs as root: the pkg's postinstall runs it." "its text"
echo ok
