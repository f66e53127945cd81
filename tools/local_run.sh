#!/usr/bin/env bash
# Runs the system locally from a build tree, on the system's own paths, inside private
# namespaces (mount and process), so that the machine itself is left as it was:
#   - the programs are installed as the installer lays them out (tools/install_layout.sh): the
#     bundle under /Library/Application Support (with its version and its uninstaller, so that
#     "uninstall" can be tried), the package's receipt, the grants, and the job files of
#     install/ in /Library/LaunchDaemons and /Library/LaunchAgents;
#   - a demo user exists only inside the run: the account files are private copies with that
#     user added, bind-mounted over the machine's;
#   - an X display stands for the console (Xvfb), with the demo user signed in and a small
#     session of theirs on it (a terminal and a clock);
#   - the local relay (tools/relay), the local backend (tools/backend) and the local update
#     service (tools/update) serve on 127.0.0.1 (the backend on port TRD_LOCAL_BACKEND_PORT, 8443
#     by default, the update service on TRD_LOCAL_UPDATE_PORT, 8444 by default) over HTTPS with a
#     test authority that only this run trusts; the relay serves the operator's viewer page on
#     the machine's 127.0.0.1 (port TRD_LOCAL_VIEWER_PORT, 8480 by default); the update service
#     offers the version running, so the daemon's own update check (2 to 10 minutes after its
#     start) finds it up to date, and the run then shows the daemon's status lines about updates;
#   - the machine is enrolled with an install token of the local backend and an access key made
#     for the run, through the command line's "enroll"; once the daemon is connected to the relay,
#     the page's address and the key are printed;
#   - a systemd-journald of the run's own keeps the system log (the indicator logs there);
#   - the service-manager stand-in (trd-launchd --jobs) runs every job from its installed file:
#     the daemon as root (which launches the agent into the demo user's session through the
#     launchctl stand-in, and is started again whenever it ends) and the indicator as the demo
#     user's job.
# Ctrl-C, or SIGINT, SIGTERM or SIGHUP sent to the run's process, stops everything; the
# namespaces end with the run, and with them every process, mount and file it made.
#
#   bash tools/local_run.sh [BUILD_DIR] [--login-window | --headless]
#
# The build must name the local backend and the local update service at 127.0.0.1 and the ports
# the run gives them (scripts/run.sh builds such a tree); TRD_LOCAL_DAEMON may name another
# daemon program built so.
# With --login-window nobody is signed in: the console shows a sign-in prompt (trd-login-window
# of the build's tools), and the service manager runs the login window's agent's job instead of
# the indicator's. With --headless the run drives headless Chromium once
# through the viewer page (tools/viewer/operator_road.mjs: connected, frames decoded, input
# echoed in the demo user's terminal, clipboard both ways, the indicator's Stop), prints what it
# saw, and stops; its exit code is 0 only when the whole road worked.
set -euo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$tools")
script="$tools/local_run.sh"

# The stages, each in the namespaces the one before made:
#   (none)   checks, then a private mount namespace
#   mounts   the run's mounts (/tmp, /Library, account files, trust store), then a private
#            process namespace with a journald of its own (which gives /run, /var/log,
#            /var/db and /dev of their own)
#   run      the system itself
stage=${TRD_LOCAL_STAGE:-}

if [[ -z $stage ]]; then
  # A shell started in another's background ignores SIGINT for good: the run starts again with
  # the signals that stop it at their default, so that it can catch them.
  if [[ -z ${TRD_LOCAL_SIGNALS:-} ]]; then
    exec env --default-signal=INT,TERM,HUP TRD_LOCAL_SIGNALS=1 bash "$script" "$@"
  fi
  unset TRD_LOCAL_SIGNALS
  if [[ $(id -u) != 0 ]]; then
    echo "Run this as root, or through sudo: the daemon runs as root." >&2
    exit 4
  fi
  build=build/release
  if [[ $# -gt 0 && $1 != --* ]]; then
    build=$1
    shift
  fi
  build=$(cd "$build" && pwd)
  for arg in "$@"; do
    case $arg in
      --login-window | --headless) ;;
      *) echo "Unknown option $arg (options: --login-window, --headless)." >&2; exit 2 ;;
    esac
  done
  if [[ " $* " == *" --login-window "* && " $* " == *" --headless "* ]]; then
    echo "--headless drives a signed-in user's session; it can't be used with --login-window." >&2
    exit 2
  fi
  # The run is a process group of its own, as a terminal's foreground job is: SIGINT, SIGTERM
  # or SIGHUP to this script (a Ctrl-C at its terminal among them) reaches the run's stages as
  # SIGINT, which the run's own stage handles by stopping everything in order. When the run's
  # first process ends, the kernel ends every process of the run.
  # The run holds a pipe open for writing (`held`), which this script only reads: the pipe ends
  # when the run does.
  # The trap is set before the run starts: a signal that came between its start and the trap
  # would end this script at once and leave the run going on by itself. One that comes before
  # the run has its group is passed on once it has.
  run= stop=0
  trap 'stop=1; [[ -z $run ]] || kill -INT -- -"$run" 2>/dev/null || true' INT TERM HUP
  exec {held}<> <(:)
  exec {run_end}</proc/self/fd/"$held"
  set -m
  TRD_LOCAL_STAGE=mounts unshare --mount --propagation private --kill-child \
    bash "$script" "$build" "$@" {run_end}<&- &
  run=$!
  set +m
  exec {held}<&-
  ((stop == 0)) || kill -INT -- -"$run" 2>/dev/null || true
  # Until the run ends, a read of the pipe, which a signal's trap ends early, and which ends by
  # itself each second so that a trap still pending then runs: bash's `wait` at times ran no
  # trap for a signal that came while it waited, and the run went on.
  while :; do
    set +e
    read -r -t 1 -u "$run_end" _
    status=$?
    set -e
    ((status > 128)) || break
  done
  # The run's namespaces have ended (its first process may still be reaping them), and its
  # group's id can be another's once that process is gone: a signal from now on is passed on to
  # nobody.
  trap 'stop=1' INT TERM HUP
  # The run's status; a signal's trap ends a wait early, without it (and `finished` unset).
  while :; do
    unset finished
    set +e
    wait -n -p finished "$run"
    rc=$?
    set -e
    [[ -n ${finished:-} ]] && break
  done
  exit "$rc"
fi

build=$1
shift
login_window=0 headless=0
for arg in "$@"; do
  [[ $arg == --login-window ]] && login_window=1
  [[ $arg == --headless ]] && headless=1
done

demo_user=trd-demo
if [[ $stage == mounts ]]; then
  # A /tmp of the run's own, which still holds the checkout and the build tree where they are
  # in the machine's /tmp.
  source "$tools/private_tmp.sh"
  private_tmp "$root" "$build" ${TRD_LOCAL_DAEMON:+"$(dirname "$TRD_LOCAL_DAEMON")"}
  # An empty /Library of the run's own; where the machine has none, it is made in a root of
  # this namespace's own (which binds back the private /tmp with what it keeps), so the
  # machine's root is never changed.
  source "$tools/namespace.sh"
  private_dir /Library
  # The demo user and nobody (the login window's prompt) run programs of the build tree, which
  # may lie in a folder that only root can enter (root's home): the folders on the way let them
  # pass in this namespace alone.
  open_to_others "$root" "$build" ${TRD_LOCAL_DAEMON:+"$TRD_LOCAL_DAEMON"}
  # The demo user, in private copies of the account files: the first free user and group id
  # from 60100 on, a home inside the run, no password.
  accounts=/tmp/.trd-accounts
  mkdir -m 0700 "$accounts"
  cp -p /etc/passwd /etc/group /etc/shadow "$accounts/"
  uid=60100
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  if ! getent passwd "$demo_user" >/dev/null; then
    echo "$demo_user:x:$uid:$uid:Demo user:/run/$demo_user:/bin/bash" >>"$accounts/passwd"
    echo "$demo_user:x:$uid:" >>"$accounts/group"
    echo "$demo_user:*:19000:0:99999:7:::" >>"$accounts/shadow"
  fi
  for f in passwd group shadow; do mount --bind "$accounts/$f" "/etc/$f"; done

  # A test authority that only this run trusts, and the local servers' certificate.
  source "$tools/testca.sh"
  testca_make /tmp/.trd-authority 127.0.0.1 localhost
  testca_trust /tmp/.trd-authority

  exec env TRD_LOCAL_STAGE=run unshare --pid --fork --mount-proc --kill-child \
    bash "$root/platform/syslog/testing/with_journald.sh" bash "$script" "$build" "$@"
fi

# ---- the run ------------------------------------------------------------------------------
uid=$(id -u "$demo_user")

# The bundle, the grants and the job files, as the installer lays them out.
location="/Library/Application Support/Quenlark/Tovan Remote Desktop"
contents="$location/Tovan Remote Desktop.app/Contents"
# The version is the build's, which its daemon is.
bash "$tools/install_layout.sh" --daemon "${TRD_LOCAL_DAEMON:-$build/daemon/TovanRemoteDesktop}" \
  --agent "$build/agent/app/TovanRemoteDesktopHelper" \
  --indicator "$build/indicator/TovanRemoteDesktopIndicator" \
  --uninstaller "$build/daemon/update/uninstall.sh" \
  --version "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" \
  --job-files "$root/install"
launchctl=$build/platform/launchd/launchctl
daemon_job=system/com.qk.vrx.remote-desktop.daemon
launchd_log=/var/log/trd-launchd.log

# Every program of the run starts in a session of its own, so a Ctrl-C at the terminal reaches
# only this script, which stops the service manager first (which stops the daemon, which stops
# its agent, and then the other jobs) and then the rest.
pids=()
stopping=0
cleanup() {
  ((stopping)) && return
  stopping=1
  local p
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || continue
    [[ $p == "${launchd:-}" ]] && wait "$p" 2>/dev/null
  done
  wait 2>/dev/null || true
}
trap 'cleanup; exit 130' INT TERM HUP
trap cleanup EXIT

# The local relay, the local backend and the local update service, behind the run's test
# authority. The relay's viewer side (the operator's page) is plain HTTP on the machine's
# 127.0.0.1, a secure context for a browser outside the run (port TRD_LOCAL_VIEWER_PORT, 8480
# by default).
authority=/tmp/.trd-authority
source "$tools/started.sh"
backend_state=/run/trd-local-backend
relay_state=/run/trd-local-relay
update_state=/run/trd-local-update
mkdir -p -m 0700 "$backend_state" "$relay_state" "$update_state"
exec {relay_fd}<> <(:)
setsid node "$tools/relay/relay.mjs" serve --state "$relay_state" --cert "$authority/server.pem" \
  --key "$authority/server.key" --backend-state "$backend_state" --host 127.0.0.1 --port 0 \
  --viewer-host 127.0.0.1 --viewer-port "${TRD_LOCAL_VIEWER_PORT:-8480}" >&"$relay_fd" &
pids+=($!)
started "$relay_fd" "The local relay" listening relay_port viewer_port || exit 1
# Port 0 takes any free port (for a build that names no backend or update service).
port=${TRD_LOCAL_BACKEND_PORT:-8443}
exec {backend_fd}<> <(:)
setsid node "$tools/backend/backend.mjs" serve --state "$backend_state" --cert "$authority/server.pem" \
  --key "$authority/server.key" --host 127.0.0.1 --port "$port" \
  --relay "wss://127.0.0.1:$relay_port/v1/agent/connect" >&"$backend_fd" &
pids+=($!)
started "$backend_fd" "The local backend" listening port || exit 1
token=$(node "$tools/backend/backend.mjs" token --state "$backend_state")
exec {update_fd}<> <(:)
setsid node "$tools/update/update_service.mjs" serve --state "$update_state" \
  --cert "$authority/server.pem" --key "$authority/server.key" --host 127.0.0.1 \
  --port "${TRD_LOCAL_UPDATE_PORT:-8444}" >&"$update_fd" &
pids+=($!)
started "$update_fd" "The local update service" listening update_port || exit 1
echo "Backend: https://127.0.0.1:$port/; relay: wss://127.0.0.1:$relay_port/; update service: https://127.0.0.1:$update_port/"

# The console: Xvfb, which writes its display number once it accepts connections.
exec {display_fd}<> <(:)
setsid Xvfb -displayfd "$display_fd" -screen 0 1280x720x24 -nolisten tcp -noreset \
  >/var/log/trd-xvfb.log 2>&1 &
pids+=($!)
started "$display_fd" "Xvfb" number ||
  { echo "Xvfb ended as it started: $(tail -n 5 /var/log/trd-xvfb.log)" >&2; exit 1; }
export DISPLAY=":$number"
echo "Display: $DISPLAY (Xvfb, 1280x720)"

mkdir -p /run/com.qk.vrx.remote-desktop
chmod 0755 /run/com.qk.vrx.remote-desktop
record=/run/com.qk.vrx.remote-desktop/console-user
if ((login_window)); then
  # The login window has the console, recorded as the system records it: the viewers' pointer
  # and keys reach its prompt.
  printf 'Name=loginwindow\nUID=0\n' >"$record"
  # The login window's picture: a sign-in prompt over the whole screen, drawn by nobody's
  # program, which logs what its name field holds.
  setsid setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i HOME=/nonexistent PATH=/usr/bin:/bin DISPLAY="$DISPLAY" "$build/tools/trd-login-window" \
    </dev/null >/var/log/trd-login-window.log 2>&1 &
  pids+=($!)
  echo "Console: the login window"
else
  # The demo user's session: a home inside the run, a desktop colour, a terminal and a clock.
  home=/run/$demo_user
  mkdir -m 0700 "$home"
  chown "$uid:$uid" "$home"
  # Their programs get a session's environment, with a UTF-8 locale as a desktop session has: in
  # the C locale the terminal passes é as one byte, which its shell takes for a Meta key, and
  # can't pass € at all.
  as_demo() {
    setsid setpriv --reuid="$uid" --regid="$uid" --init-groups \
      env -i --chdir="$home" HOME="$home" USER="$demo_user" LOGNAME="$demo_user" SHELL=/bin/bash \
      LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" "$@" </dev/null >/dev/null 2>&1
  }
  as_demo xsetroot -solid '#30506e'
  as_demo xterm -ut -geometry 90x26+40+60 -fa Monospace -fs 11 -bg '#1d1f21' -fg '#d8d8d8' \
    -title "$demo_user" &
  pids+=($!)
  as_demo xclock -digital -update 1 -strftime '%H:%M:%S' -face Monospace-28 -geometry +900+60 &
  pids+=($!)

  session=$((100000 + uid))
  printf 'Name=%s\nUID=%s\nSession=%s\nSessionInfo=%s %s 1\n' "$demo_user" "$uid" "$session" \
    "$uid" "$session" >"$record"
  # The session's record: the agent started into it gets the session's display.
  sessions=/run/com.qk.vrx.remote-desktop/audit-sessions
  mkdir -p -m 0700 "$sessions"
  printf 'uid=%s\ndisplay=%s\n' "$uid" "$DISPLAY" >"$sessions/session-$session"
  chmod 0600 "$sessions/session-$session"
  echo "Console: $demo_user (uid $uid, only inside this run) signed in"
fi
chmod 0644 "$record"

# The service manager runs every job from its installed file: the daemon (which launches the
# user's agent through launchctl), and the indicator of the signed-in user or the login
# window's agent.
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
: >"$log"
setsid "$build/platform/launchd/trd-launchd" --jobs --display "$DISPLAY" 2>>"$launchd_log" &
launchd=$!
pids=("$launchd" "${pids[@]}")
echo "Service manager: the jobs of /Library/LaunchDaemons and /Library/LaunchAgents"
interrupted=0
trap 'interrupted=1; kill -TERM "$launchd" 2>/dev/null || true' INT TERM HUP
# Stops the service manager, and with it every job; prints how the daemon's job ended, and its
# code in `daemon_rc`.
stop_jobs() {
  kill -TERM "$launchd" 2>/dev/null || true
  while kill -0 "$launchd" 2>/dev/null; do wait "$launchd" 2>/dev/null || true; done
  daemon_rc=$(sed -n "s|^trd-launchd: $daemon_job ended (\([0-9]*\))\.$|\1|p" "$launchd_log" | tail -n 1)
  echo "The daemon exited with ${daemon_rc:-a signal}."
}
# Ends the run early: the jobs stopped, then the rest by the traps.
give_up() {
  ((interrupted)) || echo "$1" >&2
  stop_jobs
  ((interrupted)) && exit 130
  exit 1
}
cli="$contents/MacOS/TovanRemoteDesktop"
for _ in $(seq 600); do
  "$cli" status >/dev/null 2>&1 && break
  ((interrupted)) && break
  sleep 0.1
done
((interrupted)) && give_up ""
"$cli" status >/dev/null 2>&1 ||
  give_up "The daemon's job didn't answer within 60 s: $(tail -n 20 "$launchd_log" "$log")"
job=$("$launchctl" print "$daemon_job")
echo "Daemon: pid $(sed -n 's/^\tpid = //p' <<<"$job"), the job of $(sed -n 's/^\tpath = //p' <<<"$job")"

# The update service offers the running version, so the daemon's own check finds it up to date
# and nothing installs. Its package is an empty one of that version: a check downloads only a
# newer version's. The first check comes 2 to 10 minutes after the daemon's start; status then
# says "Update check: up to date".
# The daemon's version a.b.c.d is the release a.b.c+d.
version=$("$cli" status | sed -n 's/^Version: *//p')
IFS=. read -r major minor patch build_number <<<"$version"
release=$major.$minor.$patch+$build_number
mkdir -m 0700 /tmp/.trd-empty-package
package=/tmp/TovanRemoteDesktop-$version.pkg
if ! "$build/platform/packages/trd-pkgbuild" --root /tmp/.trd-empty-package \
  --identifier com.qk.vrx.remote-desktop --version "$release" --install-location "$location" \
  "$package" >/run/trd-local-package.out 2>&1 ||
  ! node "$tools/update/update_service.mjs" release --state "$update_state" --file "$package" \
    --version "$release" >>/run/trd-local-package.out 2>&1; then
  give_up "The update service's release wasn't made: $(cat /run/trd-local-package.out)"
fi
echo "Update service: offers $release, the version running ($version)"

# The machine enrolled with a token of the local backend, as a person enrolls it, with an
# access key made for this run.
key=$(node "$tools/access_key.mjs" "$root/daemon/remote/access_key_labels.json")
if ! printf '%s\n%s\n' "$token" "$key" | "$cli" enroll --access-key-input >/run/trd-local-enroll.out 2>&1; then
  give_up "The machine wasn't enrolled: $(cat /run/trd-local-enroll.out)"
fi
echo "Enrolled with the local backend."
# The daemon connects to the relay the backend named once it holds the credential.
connected=0
for _ in $(seq 600); do
  if "$cli" status 2>/dev/null | grep -q '^Connection: *online$'; then
    connected=1
    break
  fi
  ((interrupted)) && break
  sleep 0.1
done
((interrupted)) && give_up ""
((connected)) || give_up "The daemon didn't connect to the local relay within 60 s: $("$cli" status 2>&1)"
echo "Connected to the local relay."
echo
echo "  Viewer page: http://127.0.0.1:$viewer_port/ (open it in Chromium on this machine)"
echo "  Access key:  $key"
echo
if ((headless)); then
  set +e
  node "$tools/viewer/operator_road.mjs" --page "http://127.0.0.1:$viewer_port/" --key "$key" \
    --display "$DISPLAY" --person "$build/platform/ui/trd-console-person" --typed "$home/typed-by-the-viewer"
  road=$?
  set -e
  stop_jobs
  ((interrupted)) && exit 130
  if ((road != 0)) || [[ $daemon_rc != 0 ]]; then
    echo "--- the daemon's log:"
    tail -n 60 "$log"
    exit 1
  fi
  exit 0
fi
# Once the daemon's first update check has concluded, its status lines about updates.
show_update_check() {
  local lines
  while sleep 2; do
    lines=$("$cli" status 2>/dev/null | grep -E '^(Last update|Update check):') || continue
    grep -q '^Update check: *none yet$' <<<"$lines" && continue
    printf 'The daemon checked for an update; its status says:\n%s\n' "$lines"
    return 0
  done
}
show_update_check &
pids+=($!)
echo "The daemon's log and the system log follow (Ctrl-C stops)."
tail -n +1 -f "$log" --pid "$launchd" &
log_tail=$!
pids+=("$log_tail")
journalctl --follow --no-pager --quiet --output=short --facility=user &
pids+=($!)
# The run goes on, its jobs started again when they end, until a signal stops the service
# manager. It is looked at each second, and at each signal, by a read of a pipe nobody writes
# to (rather than a `wait`, which at times ran no trap for a SIGINT that came while it waited).
exec {idle}<> <(:)
while kill -0 "$launchd" 2>/dev/null; do
  read -r -t 1 -u "$idle" _ || true
done
wait "$launchd" 2>/dev/null || true
# The log's last lines: tail reads them and ends by itself once the service manager has ended
# (a background job of this script ignores the terminal's Ctrl-C).
wait "$log_tail" 2>/dev/null || true
stop_jobs
((interrupted)) && exit 130
exit 1
