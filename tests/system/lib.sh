# Helpers shared by the system tests. Source it first; every script runs for real as root
# inside its own private mount namespace, with fresh tmpfs over the system's paths, so the
# real paths are used and the machine is left as it was.
set -euo pipefail
# The namespaces: require_root, enter_namespace, enter_network_namespace, private_dir.
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/namespace.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# on_exit <command>: the script's own stop of what it started (a daemon stopped by SIGTERM and
# waited for, the service manager that stops its jobs, a local run that stops itself in order),
# run when the script ends, however it ends: a failure takes the same road as a success. Then
# every background job still running is killed, so that a daemon left running can't keep the
# test's output open and make it wait for its time-out instead of failing.
trd_on_exit=
on_exit() { trd_on_exit=$1; }
trd_end_script() {
  set +e
  [[ -z $trd_on_exit ]] || eval "$trd_on_exit"
  local running
  running=$(jobs -p)
  [[ -z $running ]] || kill -KILL $running 2>/dev/null
}
trap trd_end_script EXIT

# wait_for <seconds> <command...>: polls every 20 ms until the command succeeds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.02
  done
}

# Runs a command, keeping its exit code in RC and its standard error in ERR (standard output
# in OUT), without tripping errexit.
capture() {
  local out_file err_file
  out_file=$(mktemp) err_file=$(mktemp)
  set +e
  "$@" >"$out_file" 2>"$err_file"
  RC=$?
  set -e
  OUT=$(cat "$out_file") ERR=$(cat "$err_file")
  rm -f "$out_file" "$err_file"
}

# on_terminal <command line>: runs it on a pseudo-terminal of its own, as a person types it,
# keeping its exit code in RC and what the terminal showed (both streams, without carriage
# returns) in OUT. Words of the command line that hold spaces are quoted with `quote`.
on_terminal() {
  local out_file
  out_file=$(mktemp)
  set +e
  script -qec "$*" /dev/null >"$out_file" 2>&1
  RC=$?
  set -e
  OUT=$(tr -d '\r' <"$out_file")
  rm -f "$out_file"
}
quote() { printf '%q' "$1"; }

# install_job_files <the project's job files>: the daemon's, the agent's and the indicator's job
# files where an install puts them, root's and writable by nobody else.
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/install_layout.sh"

# start_local_backend <work folder> <tools folder>: the local backend at 127.0.0.1:8443 behind
# an authority only this namespace trusts, its state in <work>/backend; its process id is added
# to the caller's `pids`.
start_local_backend() {
  local work=$1 tools=$2
  source "$tools/testca.sh"
  testca_make "$work/ca" 127.0.0.1 localhost >/dev/null
  testca_trust "$work/ca"
  mkdir -m 0700 "$work/backend"
  node "$tools/backend/backend.mjs" serve --state "$work/backend" --cert "$work/ca/server.pem" \
    --key "$work/ca/server.key" --host 127.0.0.1 --port 8443 >"$work/backend.out" 2>&1 &
  pids+=($!)
  wait_for 60 grep -qs '^listening' "$work/backend.out" || fail "the backend didn't start"
}

# make_work: a temporary folder in $work and the list $pids of the processes the script starts,
# ended and removed when the script exits.
make_work() {
  work=$(mktemp -d)
  pids=()
  on_exit end_work
}
end_work() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

expect_eq() {
  [[ $1 == "$2" ]] || fail "${3:-value}: expected [$2], got [$1]"
}

# install_bundle <daemon> <agent>: the daemon and an agent in the bundle's layout under
# /var/db/install, as the installer lays them out; sets $contents and $helper_dir.
install_bundle() {
  contents="/var/db/install/Tovan Remote Desktop.app/Contents"
  helper_dir="$contents/Helpers/Tovan Remote Desktop.app/Contents/MacOS"
  mkdir -p "$contents/MacOS" "$helper_dir"
  cp "$1" "$contents/MacOS/TovanRemoteDesktop"
  cp "$2" "$helper_dir/TovanRemoteDesktopHelper"
  chmod -R go-w /var/db/install
}
