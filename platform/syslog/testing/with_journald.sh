#!/usr/bin/env bash
# Runs a command inside a private mount namespace with a system log of its own:
# fresh tmpfs over /run, /var/log, /var/db and /dev (with the few device nodes
# programs need, terminals of its own and /dev/log linked to the journal's socket), and a
# systemd-journald started there, so syslog(3) lines can be read back with
# journalctl. The machine's own paths and log are untouched. Exits 77 (skipped)
# when not run as root.
set -euo pipefail
if [[ $(id -u) != 0 ]]; then
  echo "skipped: needs root"
  exit 77
fi
if [[ -z ${TRD_JOURNAL_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env TRD_JOURNAL_NAMESPACE=1 bash "$0" "$@"
fi

source "$(dirname "$0")/../../../tools/namespace.sh"
for d in /run /var/log; do
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
private_dir /var/db
# The command's programs may run as other users.
open_to_others "$(dirname "$0")/../../.." "$PWD" "$@"
# Made on the namespace's own /run, so nothing is left in the machine's /tmp.
dev=$(mktemp -d /run/dev.XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$dev"
for node in null zero full random urandom tty; do
  touch "$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
mkdir -p "$dev/shm" "$dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$dev/shm"
# Terminals of their own: a new instance of the pseudo-terminal file system.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dev/pts"
ln -s pts/ptmx "$dev/ptmx"
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
ln -s /run/systemd/journal/dev-log "$dev/log"
mount --move "$dev" /dev

# In a session of its own, so a Ctrl-C meant for the command doesn't stop the log first; what
# it says of itself (its start, the signal that ends it) is kept in /run, not printed
# among the command's output.
setsid /lib/systemd/systemd-journald >/run/systemd-journald.out 2>&1 &
journald=$!
# Bounded generously: a loaded machine can take seconds to start it.
for _ in $(seq 3000); do
  [[ -S /run/systemd/journal/dev-log ]] && break
  sleep 0.02
done
if [[ ! -S /run/systemd/journal/dev-log ]]; then
  echo "systemd-journald did not start" >&2
  exit 1
fi
set +e
"$@"
rc=$?
set -e
kill "$journald" 2>/dev/null || true
wait "$journald" 2>/dev/null || true
exit $rc
