# The local run, as a person starts it at a terminal and stops it with Ctrl-C: the demo user is
# signed in at an Xvfb console with a terminal and a clock, the service manager runs the daemon
# and the user's indicator from their installed job files, the daemon's agent connects in that
# user's session, the machine is enrolled with the local backend and connected to the local
# relay, the viewer page is served on 127.0.0.1, the run's journald keeps the system log, and
# the daemon's own update check asks the local update service, which offers the version
# running, and finds it up to date. The demo user and the test authority exist only inside the
# run; after Ctrl-C the daemon has stopped its agent and ended with 0, no process of the run is
# left (its Xvfb with them), and the machine's account files and trust store are as they were.
# Every mode runs on a stand-in machine without /Library whose root can't be written.
# With --headless, the run's headless flag instead: the whole road of an operator through the
# viewer page in headless Chromium, and the run's own stop after it. With --login-window, the
# run's login window: nobody signed in, the login window's agent connected, a sign-in prompt
# on the console, whose picture is kept in the build tree (screenshots/local_run), and a name
# an operator types on the page (headless Chromium) reaching the prompt's field. With
# --stop, the run started by a script in its background and stopped by SIGTERM, and again by
# SIGINT, to its process: each time everything stops in order and nothing is left (processes,
# mounts, ports, account files), so the next run starts at once; then a run whose viewer port
# another program holds ends at once, saying so in one sentence. With --uninstall, "uninstall"
# run inside the run on a terminal: it removes the enrollment, the bundle, the job files and the
# receipt the run laid out.
#
#   local_run.sh <build tree> <daemon built for the local backend at 127.0.0.1:8443 and the
#                local update service at 127.0.0.1:8444, whose first update check comes 1 to 2 s
#                after its start> [--headless | --login-window | --stop | --uninstall]
source "$(dirname "$0")/lib.sh"
require_root
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
daemon=$2
mode=${3:-}
headless=
[[ $mode == --headless ]] && headless=1
command -v Xvfb >/dev/null && command -v xterm >/dev/null && command -v xclock >/dev/null || {
  echo "skipped: needs Xvfb, xterm and xclock"
  exit 77
}
[[ -x /lib/systemd/systemd-journald ]] || {
  echo "skipped: needs systemd-journald"
  exit 77
}

if [[ -n $headless || $mode == --login-window ]]; then
  command -v chromium >/dev/null && [[ -d $root/tools/viewer/node_modules/playwright-core ]] || {
    echo "skipped: needs chromium and tools/viewer's modules (scripts/setup.sh)"
    exit 77
  }
fi
if [[ -z ${TRD_LOCAL_RUN_NETNS:-} ]]; then
  # A network of its own: the backend's and the update service's fixed ports and the run's
  # display are this test's alone; and a machine of its own.
  exec unshare --net --mount --propagation private env TRD_LOCAL_RUN_NETNS=1 bash "$0" "$@"
fi
# The machine has no /Library (as Debian has none), and its root can't be written: the run
# must give itself a /Library without making one on the machine.
namespace_root Library
mount -o remount,bind,ro /
ip link set lo up
# A network card besides loopback, as a machine has: the daemon gathers its ICE candidates on
# every interface but loopback.
ip link add trd-run0 type veth peer name trd-run1 2>/dev/null || {
  echo "skipped: no veth network card can be made here"
  exit 77
}
ip addr add 10.213.0.1/24 dev trd-run0
ip link set trd-run0 up
ip link set trd-run1 up

out=$(mktemp)
run=
# A check that fails ends the test, and the run is stopped: by SIGTERM, which a run just started
# doesn't ignore (SIGINT is ignored in it until it has set the signals that stop it to their
# default).
end_test() {
  if [[ -n $run ]] && kill -0 "$run" 2>/dev/null; then
    kill -TERM "$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
  fi
  rm -f "$out"
}
on_exit end_test
accounts_before=$(cat /etc/passwd /etc/group /etc/shadow | sha256sum)
trust_before=$(sha256sum </etc/ssl/certs/ca-certificates.crt)

# With job control the run gets a process group of its own that takes SIGINT as a terminal's
# foreground job does.
show() { echo "--- the run's output:"; cat "$out"; }
if [[ -n $headless ]]; then
  set +e
  TRD_LOCAL_DAEMON=$daemon TRD_LOCAL_BACKEND_PORT=8443 TRD_LOCAL_UPDATE_PORT=8444 \
    TRD_LOCAL_VIEWER_PORT=0 bash "$root/tools/local_run.sh" "$build" --headless >"$out" 2>&1
  rc=$?
  set -e
  expect_eq "$rc" 0 "the headless run's exit code$(show)"
  for line in 'Enrolled with the local backend\.' 'Connected to the local relay\.' \
    'Headless Chromium [0-9.]* at http://127\.0\.0\.1:[0-9]*/' \
    'connected: .*, the access key proved' 'frames decoded: *[0-9]* so far (1280x720)' \
    "input echoed: *\"touch /run/trd-demo/typed-by-the-viewer-[0-9a-f]*\" typed and run in the console's terminal" \
    "text sent: *\"Sent As Text: {A+b}_\\[1/2\\]~<3>? [0-9a-f]*\" came out in the console's terminal as sent" \
    'text beyond the layout: *"café naïve €Ωλ ß" came out as sent, three times in a row' \
    "clipboard to the machine: *\"to-the-machine-[0-9a-f]*\" on the console's clipboard" \
    'clipboard from the machine: *"from-the-machine-[0-9a-f]*" in the page' \
    'Stop: *pressed on the indicator (pill at .*); the page says: The person at the machine stopped the session\.' \
    'The whole road worked\.' 'The daemon exited with 0\.'; do
    grep -q "^ *$line" "$out" || fail "no line like [$line]: $(show)"
  done
  expect_eq "$(cat /etc/passwd /etc/group /etc/shadow | sha256sum)" "$accounts_before" "the account files"
  expect_eq "$(sha256sum </etc/ssl/certs/ca-certificates.crt)" "$trust_before" "the trust store"
  echo ok
  exit 0
fi

# The run's process namespace and its first process: the one that descends from the run's
# process. in_run runs a command in the run's namespaces, once `inside` names that process.
in_run() { nsenter -t "$inside" -m -p -- "$@"; }
namespace_of() {
  local p ns parent own
  own=$(readlink /proc/self/ns/pid)
  for p in /proc/[0-9]*; do
    ns=$(readlink "$p/ns/pid" 2>/dev/null) || continue
    [[ $ns != "$own" ]] && grep -q $'^NSpid:.*\t1$' "$p/status" 2>/dev/null || continue
    parent=${p#/proc/}
    while [[ -n $parent && $parent != 0 && $parent != 1 ]]; do
      [[ $parent == "$1" ]] && { echo "$ns ${p#/proc/}"; return 0; }
      parent=$(sed -n 's/^PPid:\t//p' "/proc/$parent/status" 2>/dev/null)
    done
  done
  return 1
}
# run_namespace: the run's process namespace in `namespace` and its first process in `inside`.
# The namespace is held open (`namespace_fd`) until nothing_left has looked at it: the number
# that names a namespace goes to the next one made on the machine once it ends, and another
# test's new run must not pass for what is left of this one.
run_namespace() {
  read -r namespace inside < <(namespace_of "$run") || fail "the run has no process namespace"
  exec {namespace_fd}<"/proc/$inside/ns/pid"
  expect_eq "$(readlink "/proc/self/fd/$namespace_fd")" "$namespace" "the run's namespace, held"
}
# nothing_left: no process of the run's namespace, no port of its servers, no mount more than the
# machine had before it, and its account files as they were.
mounts_before=$(cut -d' ' -f5 /proc/self/mountinfo | sort)
nothing_left() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/ns/pid" 2>/dev/null) != "$namespace" ]] ||
      fail "left running: $(tr '\0' ' ' <"$p/cmdline")"
  done
  exec {namespace_fd}<&-
  [[ -z $(ss -Htln 'sport = :8443 or sport = :8444 or sport = :8480') ]] ||
    fail "ports still held: $(ss -tlnp)"
  # Only a mount the machine didn't have before is the run's: other programs of the machine may
  # take theirs away meanwhile.
  expect_eq "$(comm -13 <(echo "$mounts_before") <(cut -d' ' -f5 /proc/self/mountinfo | sort))" "" \
    "mounts left by the run"
  expect_eq "$(cat /etc/passwd /etc/group /etc/shadow | sha256sum)" "$accounts_before" \
    "the account files"
  expect_eq "$(sha256sum </etc/ssl/certs/ca-certificates.crt)" "$trust_before" "the trust store"
}

# start_run [<option>]: the run, started in the background as a script starts one (without job
# control, which leaves SIGINT ignored in it), its output in $out; its viewer page on any free
# port unless TRD_LOCAL_VIEWER_PORT names one. The output of a run before is gone before this
# returns (the background shell opens the file in its own time).
start_run() {
  : >"$out"
  TRD_LOCAL_DAEMON=$daemon TRD_LOCAL_BACKEND_PORT=8443 TRD_LOCAL_UPDATE_PORT=8444 \
    TRD_LOCAL_VIEWER_PORT=${TRD_LOCAL_VIEWER_PORT:-0} \
    bash "$root/tools/local_run.sh" "$build" "$@" >"$out" 2>&1 &
  run=$!
}
# stop_run <kill's arguments>: stops the run so; it ends with 130, once its daemon has stopped
# every long-running part and exited with 0.
stop_run() {
  kill "$@"
  set +e
  wait "$run"
  rc=$?
  set -e
  run=
  expect_eq "$rc" 130 "the run's exit code after kill $*$(show)"
  grep -q 'Every long-running part stopped' "$out" || fail "the daemon didn't stop: $(show)"
  grep -q '^The daemon exited with 0\.$' "$out" || fail "the daemon's exit code: $(show)"
}

if [[ $mode == --stop ]]; then
  # The viewer page on its default port, which the next run takes again.
  for signal in TERM INT; do
    TRD_LOCAL_VIEWER_PORT=8480 start_run
    key_or_end() { grep -q '^  Access key:  ' "$out" || ! kill -0 "$run" 2>/dev/null; }
    wait_for 120 key_or_end && grep -q '^  Access key:  ' "$out" || {
      rc="none, it runs"
      kill -0 "$run" 2>/dev/null || { wait "$run" && rc=0 || rc=$?; }
      fail "no access key (the run's exit code: $rc): $(show)"
    }
    run_namespace
    stop_run "-$signal" "$run"
    nothing_left
  done
  # Another program holds the viewer page's port.
  : >"$out"
  node -e "require('net').createServer().listen(8480, '127.0.0.1', () => console.log('held'))" \
    >"$out" &
  holder=$!
  wait_for 30 grep -q held "$out" || fail "the port wasn't taken"
  set +e
  TRD_LOCAL_DAEMON=$daemon TRD_LOCAL_BACKEND_PORT=8443 TRD_LOCAL_UPDATE_PORT=8444 \
    bash "$root/tools/local_run.sh" "$build" >"$out" 2>&1
  rc=$?
  set -e
  kill "$holder"
  expect_eq "$rc" 1 "the run's exit code with its port taken$(show)"
  # Nothing but that sentence: no stack trace, no wait.
  expect_eq "$(cat "$out")" \
    "The relay's viewer page can't listen on 127.0.0.1:8480: the port is already in use." \
    "the run's output"
  echo ok
  exit 0
fi

if [[ $mode == --uninstall ]]; then
  start_run
  wait_for 120 grep -q '^Connected to the local relay\.$' "$out" || fail "not connected: $(show)"
  run_namespace
  app="/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app"
  on_terminal nsenter -t "$inside" -m -p -- "$(quote "$app/Contents/MacOS/TovanRemoteDesktop")" \
    uninstall
  expect_eq "$RC" 0 "uninstall: $OUT"
  expect_eq "$OUT" "Enrollment removed.
Tovan Remote Desktop was removed from this Mac." "uninstall's lines"
  for gone in "$app" /Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist \
    /var/db/receipts/com.qk.vrx.remote-desktop.receipt; do
    in_run test ! -e "$gone" || fail "$gone is left after uninstall"
  done
  stop_run -INT "$run"
  echo ok
  exit 0
fi

if [[ $mode == --login-window ]]; then
  start_run --login-window
  wait_for 120 grep -q '^Connected to the local relay\.$' "$out" || fail "not connected: $(show)"
  run_namespace
  grep -q '^Console: the login window$' "$out" || fail "no login window: $(show)"
  wait_for 60 grep -q "Session helper [0-9]*, the login window's, connected\." "$out" ||
    fail "the login window's agent didn't connect: $(show)"
  display=$(sed -n 's/^Display: \(:[0-9]*\) .*/\1/p' "$out")
  # The picture the login window's agent captures: the sign-in prompt over the whole screen
  # (its gradient and text give it many colours; an empty screen has one or two).
  pictures=$build/screenshots/local_run
  mkdir -p "$pictures"
  prompt_shown() {
    look=$("$build/platform/ui/trd-console-person" "$display" look \
      "$pictures/login-window.png" 2>&1) &&
      [[ $look =~ ^1280x720,\ ([0-9]+)\ colours,\ ([0-9]+)%\ black$ ]] &&
      ((BASH_REMATCH[1] >= 256 && BASH_REMATCH[2] == 0))
  }
  wait_for 60 prompt_shown || fail "no sign-in prompt on the console of $display: $look$(show)"
  windows=$(xwininfo -display "$display" -root -tree)
  grep -q '"Login Window"' <<<"$windows" || fail "no login window's window: $windows"
  # An operator types a name on the page: it reaches the prompt's field, and the daemon passed
  # every key (the login window takes pointer and keys).
  url=$(sed -n 's|^  Viewer page: \(http://[^ ]*\) .*|\1|p' "$out")
  key=$(sed -n 's/^  Access key:  //p' "$out")
  road_out=$(mktemp)
  road_in=$(mktemp -u)
  mkfifo "$road_in"
  node "$root/tools/viewer/operator_road.mjs" --page "$url" --key "$key" \
    --sign-in-prompt operator <"$road_in" >"$road_out" 2>&1 &
  road=$!
  exec 3>"$road_in"
  named() { in_run grep -q '^Name field: operator$' /var/log/trd-login-window.log; }
  wait_for 120 named || fail "the name didn't reach the prompt: $(cat "$road_out")$(show)"
  exec 3>&-
  wait "$road" || fail "the operator's road failed: $(cat "$road_out")"
  grep -q '^ *left: *You left the session\.$' "$road_out" || fail "no leave: $(cat "$road_out")"
  daemon_log() { in_run cat /var/log/com.qk.vrx.remote-desktop.daemon.log; }
  input_told() { daemon_log | grep -q "The viewer's input: "; }
  wait_for 30 input_told || fail "no input line: $(daemon_log | tail -20)"
  daemon_log | grep -q "The viewer's input: [1-9][0-9]* sent, 0 held back, 0 not delivered\." ||
    fail "input held back or not delivered: $(daemon_log | grep "The viewer's input")"
  rm -f "$road_in" "$road_out"
  stop_run -INT "$run"
  echo ok
  exit 0
fi

set -m
TRD_LOCAL_DAEMON=$daemon TRD_LOCAL_BACKEND_PORT=8443 TRD_LOCAL_UPDATE_PORT=8444 \
  TRD_LOCAL_VIEWER_PORT=0 bash "$root/tools/local_run.sh" "$build" >"$out" 2>&1 &
run=$!
set +m

wait_for 120 grep -q 'Session helper [0-9]* is following the Default desktop' "$out" ||
  fail "the agent didn't connect: $(show)"
wait_for 120 grep -q '^Connected to the local relay\.$' "$out" || fail "not enrolled and connected: $(show)"
grep -q '^Enrolled with the local backend\.$' "$out" || fail "no enrollment: $(show)"
grep -q '^  Access key:  [0-9A-Z]\{4\}\(-[0-9A-Z]\{4\}\)\{6\}$' "$out" || fail "no access key printed: $(show)"
display=$(sed -n 's/^Display: \(:[0-9]*\) .*/\1/p' "$out")
[[ -n $display ]] || fail "no display printed: $(show)"
grep -q '^Console: trd-demo (uid [0-9]*, only inside this run) signed in' "$out" || fail "no demo user: $(show)"
grep -q '^Backend: https://127.0.0.1:[0-9]*/; relay: wss://127.0.0.1:[0-9]*/; update service: https://127.0.0.1:8444/$' "$out" ||
  fail "no backend, relay and update service: $(show)"
# The operator's page, on the machine's own loopback address.
viewer_port=$(sed -n 's|.*Viewer page: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$out")
[[ -n $viewer_port ]] || fail "no viewer page: $(show)"
exec {page}<>"/dev/tcp/127.0.0.1/$viewer_port"
printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&"$page"
grep -q '<title>Remote desktop viewer</title>' <&"$page" || fail "the viewer page isn't served"
exec {page}>&-
# The demo session's windows, on the run's display (its abstract socket is on this network);
# the terminal and the clock start beside the daemon, so they are waited for.
demo_windows() {
  windows=$(xwininfo -display "$display" -root -tree)
  grep -q '"trd-demo": ("xterm"' <<<"$windows" && grep -q '("xclock"' <<<"$windows"
}
wait_for 60 demo_windows || fail "no terminal and clock on the console: $windows"
getent passwd trd-demo >/dev/null && fail "the demo user is on the machine"

# The run's processes: everything in its process namespace, whose first process lasts as long
# as the run.
run_namespace
# A line of the system log inside the run reaches its journald, which the run shows.
in_run logger -t trd-local-run-test "a line of the run's system log"
wait_for 60 grep -q "trd-local-run-test.*: a line of the run's system log" "$out" ||
  fail "the run's system log isn't kept: $(show)"

# The jobs, each run from its installed file: the service manager has no program of its own to
# run, the daemon's job was read from its file, and the bundle's daemon and indicator run as
# the daemon's and the demo user's jobs.
launchctl=$build/platform/launchd/launchctl
contents="/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app/Contents"
uid=$(sed -n 's/^Console: trd-demo (uid \([0-9]*\),.*/\1/p' "$out")
manager=$(in_run pgrep -x trd-launchd)
expect_eq "$(in_run cat "/proc/$manager/cmdline" | tr '\0' ' ')" \
  "$build/platform/launchd/trd-launchd --jobs --display $display " "the service manager's command line"
in_run grep -qx "trd-launchd: loaded system/com.qk.vrx.remote-desktop.daemon from /Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist." \
  /var/log/trd-launchd.log || fail "the daemon's job wasn't read from its file: $(in_run cat /var/log/trd-launchd.log)"
# job_runs <target> <job file> <program> <user id>
job_runs() {
  local job pid
  job=$(in_run "$launchctl" print "$1") || return 1
  grep -qx $'\tpath = '"$2" <<<"$job" && grep -qx $'\tstate = running' <<<"$job" || return 1
  pid=$(sed -n 's/^\tpid = //p' <<<"$job")
  [[ $(in_run readlink "/proc/$pid/exe") == "$3" ]] &&
    in_run grep -q "^Uid:\s$4\s" "/proc/$pid/status"
}
wait_for 60 job_runs system/com.qk.vrx.remote-desktop.daemon \
  /Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist "$contents/MacOS/TovanRemoteDesktop" 0 ||
  fail "the daemon's job: $(in_run "$launchctl" print system/com.qk.vrx.remote-desktop.daemon 2>&1)"
wait_for 60 job_runs "gui/$uid/com.qk.vrx.remote-desktop.indicator" \
  /Library/LaunchAgents/com.qk.vrx.remote-desktop.indicator.plist \
  "$contents/MacOS/TovanRemoteDesktopIndicator" "$uid" ||
  fail "the indicator's job: $(in_run "$launchctl" print "gui/$uid/com.qk.vrx.remote-desktop.indicator" 2>&1)"

# The daemon's own update check (this daemon is built to check 1 to 2 s after its start, a
# product build 2 to 10 minutes after): it asked the local update service for this machine's
# latest release, which is the version running, and its status says so (the run shows the status
# lines once the check has concluded).
version=$(sed -n 's/^Update service: offers .*, the version running (\(.*\))$/\1/p' "$out")
[[ -n $version ]] || fail "no release offered: $(show)"
wait_for 120 grep -q '^Update check: *up to date$' "$out" || fail "no update check shown: $(show)"
# The run prints its status lines and follows the daemon's log on their own: the log line may
# reach the output just after the status does.
wait_for 60 grep -q "Up to date: $version is installed, the latest release for this machine is $version\." "$out" ||
  fail "the check's log line: $(show)"
expect_eq "$(in_run "$contents/MacOS/TovanRemoteDesktop" status | grep '^Update check:')" \
  "Update check:    up to date" "the update check in the daemon's status"
in_run grep -q '"target":"/api/v2/firmware-latest?.*"deviceInfo":"{.*\\"deviceId\\":' \
  /run/trd-local-update/received.jsonl ||
  fail "the update service wasn't asked: $(in_run cat /run/trd-local-update/received.jsonl)"

stop_run -INT -- -"$run"
grep -q 'Session helper [0-9]* exited;' "$out" || fail "the agent didn't end normally: $(show)"
nothing_left
echo ok
