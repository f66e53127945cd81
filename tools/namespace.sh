# Sourced: the private namespaces that the tests, the benchmarks and the local run make for
# themselves, so that they use the system's real paths and leave the machine as it was. Defines
# require_root, enter_namespace, enter_network_namespace, private_dir, open_to_others and the
# pieces they are made of.

require_root() {
  if [[ $(id -u) != 0 ]]; then
    echo "skipped: needs root"
    exit 77
  fi
}

# Re-runs the calling script in a private mount namespace (once), then mounts empty tmpfs
# over /var/db, /var/log and the daemon's folder in /run (and /Library where it exists), so
# that daemons of tests run side by side share no socket, record or registry; and lets every
# user reach the checkout, the working folder and the paths among the script's arguments.
enter_namespace() {
  if [[ -z ${TRD_SYSTEM_NAMESPACE:-} ]]; then
    exec unshare --mount --propagation private env TRD_SYSTEM_NAMESPACE=1 bash "$0" "$@"
  fi
  private_dir /var/db
  private_dir /var/log
  private_dir /run/com.qk.vrx.remote-desktop
  private_dir /Library
  open_to_others "$(dirname "${BASH_SOURCE[0]}")/.." "$PWD" "$@"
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

# bind_entries <from> <to> [<name>...]: gives the empty folder <to> every entry of the folder
# <from> but the named ones, each the same entry bound with everything mounted below it (a link
# copied as a link). <from> may be a descriptor's path (/proc/self/fd/<n>) of a folder that a
# mount now covers.
#
# Other programs may remove an entry of a busy folder (/tmp above all) between the listing and
# its bind: an entry gone by then is left out, as if it had gone just before the listing; any
# other failure fails the whole. Where <from> is itself a cover, a removed entry may still show
# there, bound in with no name left in the machine's folder (no links), and can't be bound
# again: that is an entry gone too.
bind_entries() {
  local from=${1%/} to=$2 entry name left_out err
  shift 2
  left_out=" $* "
  for entry in "$from"/* "$from"/.[!.]* "$from"/..?*; do
    [[ -e $entry || -L $entry ]] || continue
    name=${entry##*/}
    [[ $left_out == *" $name "* ]] && continue
    if [[ -L $entry ]]; then
      err=$(cp -P "$entry" "$to/$name" 2>&1)
    elif [[ -d $entry ]]; then
      mkdir "$to/$name" &&
        err=$(mount --no-canonicalize --rbind "$entry" "$to/$name" 2>&1)
    else
      touch "$to/$name" &&
        err=$(mount --no-canonicalize --bind "$entry" "$to/$name" 2>&1)
    fi || {
      local failed=$?
      if [[ -L $entry ]] || [[ -e $entry && $(stat -c %h -- "$entry" 2>/dev/null) != 0 ]]; then
        [[ -n $err ]] && echo "$err" >&2
        return "$failed"
      fi
      rm -df "$to/$name"
    }
  done
  return 0
}

# cover_with_entries <folder> <mode>: mounts a tmpfs over <folder> (in a private mount
# namespace) with the folder's owner and the given mode, holding the folder's own entries,
# bound back.
cover_with_entries() {
  local folder=$1 mode=$2 owner old
  owner=$(stat -c 'uid=%u,gid=%g' "$folder")
  # The covered folder stays reachable through a descriptor while its entries are bound back.
  exec {old}<"$folder"
  mount -t tmpfs -o "mode=$mode,$owner" tmpfs "$folder" &&
    bind_entries "/proc/self/fd/$old" "$folder"
  local rc=$?
  exec {old}<&-
  return $rc
}

# namespace_scratch: a folder of this namespace's own for what its own mounts keep (the
# overlays' changes), once: a tmpfs over the machine's /mnt, which holds the machine's own
# entries of /mnt bound back, so that a checkout or a build tree kept there stays in reach.
namespace_scratch() {
  if [[ -z ${TRD_NAMESPACE_SCRATCH:-} ]]; then
    cover_with_entries /mnt "$(stat -c %a /mnt)"
    TRD_NAMESPACE_SCRATCH=$(mktemp -d /mnt/.trd-namespace.XXXXXX)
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
  local new=$TRD_NAMESPACE_SCRATCH/root here=$PWD
  mkdir "$new"
  mount -t tmpfs -o mode=0755 tmpfs "$new"
  # /mnt comes along with the scratch in it, and with it a view of the new root itself, which
  # is taken away once the new root is this namespace's.
  bind_entries / "$new" "$@"
  mkdir "$new/.machine-root"
  cd "$new"
  pivot_root . .machine-root
  umount -l /.machine-root
  rmdir /.machine-root
  if mountpoint -q "$new"; then umount -l "$new"; fi
  TRD_NAMESPACE_ROOT=1
  # A working folder that this namespace's own mounts hid before (a /tmp of its own over a
  # checkout in /tmp) is no path in the new root; what runs here goes by full paths then.
  cd "$here" 2>/dev/null || cd /
}

# open_to_others <path>...: lets every user of this mount namespace (a private one) pass
# through each folder on the way to the given paths: a folder that others can't pass through
# (as root's home and Debian's new homes are mode 0700) is covered by a tmpfs of the same owner
# and mode with the search bit added for the group and everyone else, holding the folder's own
# entries bound back. The programs that a test or the run starts as another user (the console
# user, an administrator, nobody) then run from the checkout and the build tree where they lie,
# and the machine's folders keep their modes. Arguments that name no existing path are passed
# over, so a script can hand its own arguments on.
open_to_others() {
  local path folder closed=() mode
  for path in "$@"; do
    [[ $path == /* ]] || continue
    path=$(realpath -e -- "$path" 2>/dev/null) || continue
    [[ -d $path ]] || path=$(dirname "$path")
    # Outermost first: a folder inside another covered one is covered within that one's bind.
    folder=$path
    local on_the_way=()
    while :; do
      on_the_way=("$folder" "${on_the_way[@]}")
      [[ $folder == / ]] && break
      folder=$(dirname "$folder")
    done
    for folder in "${on_the_way[@]}"; do
      mode=$(stat -c %a "$folder")
      ((8#$mode & 8#0001)) && continue
      cover_with_entries "$folder" "$(printf '%o' $((8#$mode | 8#0011)))"
    done
  done
}
