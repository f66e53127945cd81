# Sourced: defines private_tmp.
#
# private_tmp <path>...: mounts an empty tmpfs over /tmp in the calling mount namespace (which
# must be a private one), with each given path that lies in the machine's /tmp bound back at
# its place, so that a checkout or a build tree kept there stays reachable. Paths elsewhere
# need nothing. The folders above a kept path are made in the new /tmp with the owners and modes
# they have in the machine's.

private_tmp() {
  local path kept=() old
  for path in "$@"; do
    path=$(realpath -e -- "$path") || return 1
    if [[ $path == /tmp ]]; then
      echo "private_tmp: /tmp itself can't be kept in a private /tmp" >&2
      return 1
    fi
    [[ $path == /tmp/* ]] && kept+=("${path#/tmp/}")
  done
  # The machine's /tmp stays reachable through a descriptor while the tmpfs covers it.
  exec {old}</tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp || { exec {old}<&-; return 1; }
  local held other bound=()
  for path in "${kept[@]}"; do
    # A path given twice, or inside another kept folder, is already held by that folder's bind.
    held=0
    for other in "${kept[@]}"; do [[ $path == "$other"/* ]] && held=1; done
    for other in "${bound[@]}"; do [[ $path == "$other" ]] && held=1; done
    ((held)) && continue
    bound+=("$path")
    mkdir -p "/tmp/$path"
    local above=${path%/*}
    while [[ $above != "$path" && -n $above ]]; do
      chown --reference="/proc/self/fd/$old/$above" "/tmp/$above"
      chmod --reference="/proc/self/fd/$old/$above" "/tmp/$above"
      [[ $above == */* ]] || break
      above=${above%/*}
    done
    # Not canonicalized: the descriptor's link names /tmp, which is now the new tmpfs.
    mount --no-canonicalize --rbind "/proc/self/fd/$old/$path" "/tmp/$path" ||
      { exec {old}<&-; return 1; }
  done
  exec {old}<&-
}
