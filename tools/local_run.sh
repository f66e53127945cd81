#!/usr/bin/env bash
# Runs the system locally from a build tree, on the system's own paths, inside private
# namespaces (mount and process), so that the machine itself is left as it was:
#   - the programs are installed into the bundle layout under /Library/Application Support;
#   - a demo user exists only inside the run: the account files are private copies with that
#     user added, bind-mounted over the machine's;
#   - an X display stands for the console (Xvfb), with the demo user signed in and a small
#     session of theirs on it (a terminal and a clock);
#   - the local relay (tools/relay) and the local backend (tools/backend) serve on 127.0.0.1
#     (the backend on port TRD_LOCAL_BACKEND_PORT, 8443 by default) over HTTPS with a test
#     authority that only this run trusts; the relay serves the operator's viewer page on the
#     machine's 127.0.0.1 (port TRD_LOCAL_VIEWER_PORT, 8480 by default);
#   - the machine is enrolled with an install token of the local backend and an access key made
#     for the run, through the command line's "enroll"; once the daemon is connected to the relay,
#     the page's address and the key are printed;
#   - a systemd-journald of the run's own keeps the system log (the indicator logs there);
#   - the daemon runs as root and launches the agent into the demo user's session through the
#     launchctl stand-in; the service-manager stand-in runs the indicator as that user's job.
# Ctrl-C stops everything; the namespaces end with the run, and with them every process, mount
# and file it made.
#
#   bash tools/local_run.sh [BUILD_DIR] [--login-window | --headless]
#
# The build must name the local backend at 127.0.0.1 and the port the run gives it (scripts/run.sh
# builds such a tree); TRD_LOCAL_DAEMON may name another daemon program built so.
# With --login-window nobody is signed in, and the service-manager stand-in runs the login
# window's agent instead. With --headless the run drives headless Chromium once through the
# viewer page (tools/viewer/operator_road.mjs: connected, frames decoded, input echoed in the
# demo user's terminal, clipboard both ways, the indicator's Stop), prints what it saw, and stops;
# its exit code is 0 only when the whole road worked.
set -euo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$tools")
script="$tools/local_run.sh"

# The stages, each in the namespaces the one before made:
#   (none)   checks, then a private mount namespace
#   mounts   the run's mounts (account files, trust store, /Library, /tmp), then a private
#            process namespace with a journald of its own (which gives /run, /var/log,
#            /var/db and /dev of their own)
#   run      the system itself
stage=${TRD_LOCAL_STAGE:-}

if [[ -z $stage ]]; then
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
  # /Library is the one system folder a mount namespace can't add without changing the
  # machine's root: where the machine lacks it, the run makes it empty and removes it after.
  made_library=0
  if [[ ! -e /Library ]]; then
    mkdir -m 0755 /Library
    made_library=1
  fi
  set +e
  # The parent ignores Ctrl-C; the run's first process handles it, and when that process
  # ends, the kernel ends every process of the run.
  TRD_LOCAL_STAGE=mounts unshare --mount --propagation private --kill-child \
    bash "$script" "$build" "$@"
  rc=$?
  set -e
  if ((made_library)); then rmdir /Library 2>/dev/null || echo "/Library isn't empty; left as it is." >&2; fi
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
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=0755 tmpfs /Library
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

bundle="/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app"
contents="$bundle/Contents"
helper_macos="$contents/Helpers/Tovan Remote Desktop.app/Contents/MacOS"
mkdir -p "$contents/MacOS" "$helper_macos" "$contents/Frameworks" "$contents/Resources"
install -m 0755 "${TRD_LOCAL_DAEMON:-$build/daemon/TovanRemoteDesktop}" "$contents/MacOS/TovanRemoteDesktop"
install -m 0755 "$build/agent/app/TovanRemoteDesktopHelper" "$helper_macos/TovanRemoteDesktopHelper"
install -m 0755 "$build/indicator/TovanRemoteDesktopIndicator" "$contents/MacOS/TovanRemoteDesktopIndicator"
# The install's own libsodium, which the support file is sealed with.
install -m 0644 "$(ls /usr/lib/*/libsodium.so.23 | head -n 1)" "$contents/Frameworks/libsodium.dylib"
# The machine's privacy grants, set as an administrator would: capture, input and consent.
grants="/Library/Application Support/Tovan Platform/Grants"
mkdir -p "$grants"
for grant in screen-recording accessibility remote-desktop; do
  echo allowed >"$grants/$grant"
done
chmod -R go-w /Library

# Every program of the run starts in a session of its own, so a Ctrl-C at the terminal reaches
# only this script, which stops the daemon first (which stops its agent) and then the rest.
pids=()
stopping=0
cleanup() {
  ((stopping)) && return
  stopping=1
  local p
  # The daemon first, so that it stops its agent and ends its sessions; then the rest.
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || continue
    [[ $p == "${daemon:-}" ]] && wait "$p" 2>/dev/null
  done
  wait 2>/dev/null || true
}
trap 'cleanup; exit 130' INT TERM HUP
trap cleanup EXIT

# The local relay and the local backend, behind the run's test authority. The relay's viewer
# side (the operator's page) is plain HTTP on the machine's 127.0.0.1, a secure context for a
# browser outside the run (port TRD_LOCAL_VIEWER_PORT, 8480 by default).
authority=/tmp/.trd-authority
backend_state=/run/trd-local-backend
relay_state=/run/trd-local-relay
mkdir -p -m 0700 "$backend_state" "$relay_state"
exec {relay_fd}<> <(:)
setsid node "$tools/relay/relay.mjs" serve --state "$relay_state" --cert "$authority/server.pem" \
  --key "$authority/server.key" --backend-state "$backend_state" --host 127.0.0.1 --port 0 \
  --viewer-host 127.0.0.1 --viewer-port "${TRD_LOCAL_VIEWER_PORT:-8480}" >&"$relay_fd" &
pids+=($!)
read -r -t 60 -u "$relay_fd" listening relay_port viewer_port ||
  { echo "The local relay didn't start." >&2; exit 1; }
# Port 0 takes any free port (for a build that names no backend).
port=${TRD_LOCAL_BACKEND_PORT:-8443}
exec {backend_fd}<> <(:)
setsid node "$tools/backend/backend.mjs" serve --state "$backend_state" --cert "$authority/server.pem" \
  --key "$authority/server.key" --host 127.0.0.1 --port "$port" \
  --relay "wss://127.0.0.1:$relay_port/v1/agent/connect" >&"$backend_fd" &
pids+=($!)
read -r -t 60 -u "$backend_fd" listening port || { echo "The local backend didn't start." >&2; exit 1; }
token=$(node "$tools/backend/backend.mjs" token --state "$backend_state")
echo "Backend: https://127.0.0.1:$port/; relay: wss://127.0.0.1:$relay_port/"

# The console: Xvfb, which writes its display number once it accepts connections.
exec {display_fd}<> <(:)
setsid Xvfb -displayfd "$display_fd" -screen 0 1280x720x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
read -r -t 60 -u "$display_fd" number || { echo "Xvfb didn't start." >&2; exit 1; }
export DISPLAY=":$number"
echo "Display: $DISPLAY (Xvfb, 1280x720)"

mkdir -p /run/com.qk.vrx.remote-desktop
chmod 0755 /run/com.qk.vrx.remote-desktop
record=/run/com.qk.vrx.remote-desktop/console-user
if ((login_window)); then
  : >"$record"
  setsid "$build/platform/launchd/trd-launchd" --helper "$helper_macos/TovanRemoteDesktopHelper" \
    --display "$DISPLAY" 2>>/var/log/com.qk.vrx.remote-desktop.agent.log &
  pids+=($!)
  echo "Console: the login window"
else
  # The demo user's session: a home inside the run, a desktop colour, a terminal and a clock.
  home=/run/$demo_user
  mkdir -m 0700 "$home"
  chown "$uid:$uid" "$home"
  as_demo() {
    setsid setpriv --reuid="$uid" --regid="$uid" --init-groups \
      env -i --chdir="$home" HOME="$home" USER="$demo_user" LOGNAME="$demo_user" SHELL=/bin/bash \
      PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" "$@" </dev/null >/dev/null 2>&1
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
  setsid "$build/platform/launchd/trd-launchd" --indicator "$contents/MacOS/TovanRemoteDesktopIndicator" \
    --display "$DISPLAY" 2>>/var/log/trd-launchd.log &
  pids+=($!)
fi
chmod 0644 "$record"

log=/var/log/com.qk.vrx.remote-desktop.daemon.log
: >"$log"
setsid "$contents/MacOS/TovanRemoteDesktop" 2>>"$log" &
daemon=$!
pids=("$daemon" "${pids[@]}")
interrupted=0
trap 'interrupted=1; kill -TERM "$daemon" 2>/dev/null || true' INT TERM HUP
# Ends the run early: the daemon stopped (and with it its agent), then the rest by the traps.
give_up() {
  ((interrupted)) || echo "$1" >&2
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  ((interrupted)) && exit 130
  exit 1
}
# The machine enrolled with a token of the local backend, as a person enrolls it, with an
# access key made for this run.
cli="$contents/MacOS/TovanRemoteDesktop"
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
  kill -TERM "$daemon" 2>/dev/null
  wait "$daemon"
  daemon_rc=$?
  set -e
  echo "The daemon exited with $daemon_rc."
  ((interrupted)) && exit 130
  if ((road != 0 || daemon_rc != 0)); then
    echo "--- the daemon's log:"
    tail -n 60 "$log"
    exit 1
  fi
  exit 0
fi
echo "Daemon: pid $daemon; its log and the system log follow (Ctrl-C stops)."
tail -n +1 -f "$log" --pid "$daemon" &
log_tail=$!
pids+=("$log_tail")
journalctl --follow --no-pager --quiet --output=short --facility=user &
pids+=($!)
# A wait that a signal interrupts returns early; the daemon's own end is waited for.
rc=0
while kill -0 "$daemon" 2>/dev/null; do
  set +e
  wait "$daemon"
  rc=$?
  set -e
done
# The log's last lines: tail reads them and ends by itself once the daemon has ended (a
# background job of this script ignores the terminal's Ctrl-C).
wait "$log_tail" 2>/dev/null || true
echo "The daemon exited with $rc."
((interrupted)) && exit 130
exit "$rc"
