#!/usr/bin/env bash
# Runs the system locally from a build tree, on the system's own paths, inside a private mount
# namespace so that the machine itself is left as it was:
#   - the programs are installed into the bundle layout under /Library/Application Support;
#   - an X display stands for the console (Xvfb, unless DISPLAY names one already);
#   - the console record names the user who started the run (or root), signed in at the console;
#   - the local backend (tools/backend) serves on 127.0.0.1 (port TRD_LOCAL_BACKEND_PORT, 8443 by
#     default) over HTTPS with a test authority that only this namespace trusts, and one install
#     token is printed;
#   - the daemon runs as root and launches the agent into that session through the launchctl
#     stand-in; the agent captures the display and waits for the daemon's requests.
# Stop with Ctrl-C: the daemon stops its agent and exits.
#
#   bash tools/local_run.sh [BUILD_DIR] [--login-window]
#
# With --login-window nobody is signed in, and the service-manager stand-in runs the login
# window's agent instead.
set -euo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
[[ $build == --* ]] && build=build/release
login_window=0
for arg in "$@"; do [[ $arg == --login-window ]] && login_window=1; done
build=$(cd "$build" && pwd)

if [[ $(id -u) != 0 ]]; then
  echo "Run this with sudo: the daemon runs as root." >&2
  exit 4
fi
if [[ -z ${TRD_LOCAL_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env TRD_LOCAL_NAMESPACE=1 bash "$0" "$build" "$@"
fi

for d in /var/db /var/log /Library /run; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done

bundle="/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app"
contents="$bundle/Contents"
helper_macos="$contents/Helpers/Tovan Remote Desktop.app/Contents/MacOS"
mkdir -p "$contents/MacOS" "$helper_macos" "$contents/Frameworks" "$contents/Resources"
install -m 0755 "$build/daemon/TovanRemoteDesktop" "$contents/MacOS/TovanRemoteDesktop"
install -m 0755 "$build/agent/app/TovanRemoteDesktopHelper" "$helper_macos/TovanRemoteDesktopHelper"
install -m 0755 "$build/indicator/TovanRemoteDesktopIndicator" "$contents/MacOS/TovanRemoteDesktopIndicator"
# The machine's privacy grants, set as an administrator would: capture, input and consent.
grants="/Library/Application Support/Tovan Platform/Grants"
mkdir -p "$grants"
for grant in screen-recording accessibility remote-desktop; do
  echo allowed >"$grants/$grant"
done
chmod -R go-w /Library

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The local backend, trusted through the system's bundle of this namespace only.
source "$tools/testca.sh"
authority=/run/trd-local-authority
backend_state=/run/trd-local-backend
testca_make "$authority" 127.0.0.1 localhost
testca_trust "$authority"
mkdir -p -m 0700 "$backend_state"
port=${TRD_LOCAL_BACKEND_PORT:-8443}
node "$tools/backend/backend.mjs" serve --state "$backend_state" --cert "$authority/server.pem" \
  --key "$authority/server.key" --host 127.0.0.1 --port "$port" >/dev/null &
pids+=($!)
echo "Backend: https://127.0.0.1:$port/ (install token: $(node "$tools/backend/backend.mjs" token --state "$backend_state"))"

if [[ -z ${DISPLAY:-} ]]; then
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  read -r -t 10 -u "$fd" number || { echo "Xvfb didn't start." >&2; exit 1; }
  export DISPLAY=":$number"
  echo "Display: $DISPLAY (Xvfb)"
else
  echo "Display: $DISPLAY"
fi

mkdir -p /run/com.qk.vrx.remote-desktop
chmod 0755 /run/com.qk.vrx.remote-desktop
record=/run/com.qk.vrx.remote-desktop/console-user
if ((login_window)); then
  : >"$record"
  "$build/platform/launchd/trd-launchd" --helper "$helper_macos/TovanRemoteDesktopHelper" \
    --display "$DISPLAY" 2>>/var/log/com.qk.vrx.remote-desktop.agent.log &
  pids+=($!)
  echo "Console: the login window"
else
  user=${SUDO_USER:-root}
  uid=$(id -u "$user")
  session=$((100000 + uid))
  printf 'Name=%s\nUID=%s\nSession=%s\nSessionInfo=%s %s 1\n' "$user" "$uid" "$session" "$uid" "$session" >"$record"
  # The session's record: the agent started into it gets the session's display.
  sessions=/run/com.qk.vrx.remote-desktop/audit-sessions
  mkdir -p -m 0700 "$sessions"
  printf 'uid=%s\ndisplay=%s\n' "$uid" "$DISPLAY" >"$sessions/session-$session"
  chmod 0600 "$sessions/session-$session"
  echo "Console: $user (uid $uid) signed in"
fi
chmod 0644 "$record"

log=/var/log/com.qk.vrx.remote-desktop.daemon.log
: >"$log"
"$contents/MacOS/TovanRemoteDesktop" 2>>"$log" &
daemon=$!
pids=("$daemon" "${pids[@]}")
echo "Daemon: pid $daemon; its log follows (Ctrl-C stops)."
tail -n +1 -f "$log" --pid "$daemon" &
set +e
wait "$daemon"
rc=$?
set -e
echo "The daemon exited with $rc."
exit "$rc"
