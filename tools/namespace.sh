# Sourced: the private namespaces that the tests, the benchmarks and the local run make for
# themselves, so that they use the system's real paths and leave the machine as it was. Defines
# require_root, enter_namespace, enter_network_namespace, private_dir, namespace_scratch and
# namespace_root.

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
