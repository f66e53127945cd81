# Helpers shared by the system tests. Source it first; every script runs for real as root
# inside its own private mount namespace, with fresh tmpfs over the system's paths, so the
# real paths are used and the machine is left as it was.
set -euo pipefail

# A failure ends the script's own background processes as well: a daemon left running would
# keep the test's output open, and the test would wait for its time-out instead of failing.
fail() {
  echo "FAIL: $*" >&2
  local running
  running=$(jobs -p)
  [[ -z $running ]] || kill -KILL $running 2>/dev/null || true
  exit 1
}

require_root() {
  if [[ $(id -u) != 0 ]]; then
    echo "skipped: needs root"
    exit 77
  fi
}

# Re-runs the calling script in a private mount namespace (once), then mounts empty tmpfs
# over /var/db, /var/log and the daemon's folder in /run (and /Library where it exists), so
# that daemons of tests run side by side share no socket, record or registry.
enter_namespace() {
  if [[ -z ${TRD_SYSTEM_NAMESPACE:-} ]]; then
    exec unshare --mount --propagation private env TRD_SYSTEM_NAMESPACE=1 bash "$0" "$@"
  fi
  private_dir /var/db
  private_dir /var/log
  private_dir /run/com.qk.vrx.remote-desktop
  private_dir /Library
}

# enter_network_namespace "$@": re-runs the calling script (once) in a network namespace of its
# own with its loopback up, so that the fixed ports it serves on are this test's alone. Call it
# before enter_namespace.
enter_network_namespace() {
  if [[ -z ${TRD_SYSTEM_NETNS:-} ]]; then
    exec unshare --net env TRD_SYSTEM_NETNS=1 bash "$0" "$@"
  fi
  ip link set lo up
}

# private_dir <dir>: mounts an empty tmpfs at <dir>, in this namespace only. Where the machine
# has no such directory, it is made on an overlay of its parent that keeps its changes in
# memory, or, for a top-level folder, in a root of this namespace's own, so the machine itself
# never gets it.
private_dir() {
  local dir=$1
  if [[ ! -d $dir ]]; then
    local parent layer
    parent=$(dirname "$dir")
    if [[ $parent == / ]]; then
      namespace_root
      mkdir "$dir"
    else
      namespace_scratch
      layer=$(mktemp -d "$TRD_NAMESPACE_SCRATCH/layer.XXXXXX")
      mkdir "$layer/upper" "$layer/work"
      mount -t overlay overlay -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" "$parent"
      mkdir "$dir"
    fi
  fi
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
}

# namespace_scratch: a tmpfs of this namespace on the machine's /mnt, for what the namespace's
# own mounts keep (the overlays' changes), once.
namespace_scratch() {
  if [[ -z ${TRD_NAMESPACE_SCRATCH:-} ]]; then
    mount -t tmpfs -o mode=0700 tmpfs /mnt
    TRD_NAMESPACE_SCRATCH=/mnt
  fi
}

# namespace_root [<name>...]: gives this mount namespace a root of its own (once), a tmpfs in
# which each of the machine's top-level entries but the named ones is the machine's own, bound
# with everything mounted below it, so that a top-level folder the machine lacks can be made
# here alone (and a test can stand for a machine without one it has). An overlay of / would not
# do: it hides the mounts below / and takes the writes to the checkout into memory.
namespace_root() {
  [[ -z ${TRD_NAMESPACE_ROOT:-} ]] || return 0
  namespace_scratch
  local new=$TRD_NAMESPACE_SCRATCH/root entry name here=$PWD left_out=" $* "
  mkdir "$new"
  mount -t tmpfs -o mode=0755 tmpfs "$new"
  for entry in /* /.[!.]*; do
    [[ -e $entry || -L $entry ]] || continue
    name=${entry#/}
    if [[ $left_out == *" $name "* ]]; then
      continue
    elif [[ -L $entry ]]; then
      cp -P "$entry" "$new/$name"
    elif [[ $name == "${TRD_NAMESPACE_SCRATCH#/}" ]]; then
      mkdir "$new/$name"  # the scratch itself stays behind with the machine's root
    elif [[ -d $entry ]]; then
      mkdir "$new/$name"
      mount --rbind "$entry" "$new/$name"
    else
      touch "$new/$name"
      mount --bind "$entry" "$new/$name"
    fi
  done
  mkdir "$new/.machine-root"
  cd "$new"
  pivot_root . .machine-root
  umount -l /.machine-root
  rmdir /.machine-root
  # The scratch went with the machine's root; the namespace's own /mnt holds the next one.
  TRD_NAMESPACE_SCRATCH=
  namespace_scratch
  TRD_NAMESPACE_ROOT=1
  # A working folder that this namespace's own mounts hid before (a /tmp of its own over a
  # checkout in /tmp) is no path in the new root; what runs here goes by full paths then.
  cd "$here" 2>/dev/null || cd /
}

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
  wait_for 60 grep -q '^listening' "$work/backend.out" || fail "the backend didn't start"
}

# make_work: a temporary folder in $work and the list $pids of the processes the script starts,
# ended and removed when the script exits.
make_work() {
  work=$(mktemp -d)
  pids=()
  trap end_work EXIT
}
end_work() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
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
