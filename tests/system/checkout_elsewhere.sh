# Runs a system test's script as it runs from a checkout somewhere else, inside a private mount
# namespace of its own. The places:
#   tmp     /tmp/trd-checkout, in a /tmp of the namespace's own: a fresh clone in the machine's
#           /tmp, which the tests' and the run's own /tmp must not hide;
#   mnt     /mnt/trd-checkout, in a /mnt of the namespace's own: a clone in /mnt, where the
#           namespaces keep their scratch;
#   closed  where the checkout is, its folder's parent closed to everyone but its owner (mode
#           0700, with its own entries): a clone in root's home or in a home that Debian made,
#           which the other users that tests and the run start programs as can't pass through.
# For tmp and mnt, the source tree and the build tree are bound at <place>/source and
# <place>/build, and the script and every argument that names a path in either tree are given
# as that path there; closed keeps every path as it is, those built into the programs too.
#
#   checkout_elsewhere.sh tmp|closed|mnt <source tree> <build tree> <script> [<argument>...]
source "$(dirname "$0")/lib.sh"
require_root
if [[ -z ${TRD_CHECKOUT_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env TRD_CHECKOUT_NAMESPACE=1 bash "$0" "$@"
fi
unset TRD_CHECKOUT_NAMESPACE
where=$1
source_tree=$(realpath -e "$2")
build_tree=$(realpath -e "$3")
shift 3
source "$source_tree/tools/private_tmp.sh"
case $where in
  tmp)
    private_tmp "$source_tree" "$build_tree"
    place=/tmp/trd-checkout
    ;;
  closed)
    parent=$(dirname "$source_tree")
    [[ $parent != / ]] || fail "a checkout at / has no folder above it to close"
    cover_with_entries "$parent" 0700
    exec bash "$@"
    ;;
  mnt)
    mount -t tmpfs -o mode=0755 tmpfs /mnt
    place=/mnt/trd-checkout
    ;;
  *) fail "no such place: $where" ;;
esac
mkdir -p "$place/source" "$place/build"
mount --bind "$source_tree" "$place/source"
mount --bind "$build_tree" "$place/build"
# in_place <path>: the path as it is in the place.
in_place() {
  # The build tree first: it is often inside the source tree.
  case $1 in
    "$build_tree" | "$build_tree"/*) echo "$place/build${1#"$build_tree"}" ;;
    "$source_tree" | "$source_tree"/*) echo "$place/source${1#"$source_tree"}" ;;
    *) echo "$1" ;;
  esac
}
args=()
for arg in "$@"; do args+=("$(in_place "$arg")"); done
# The working folder too (ctest starts a test in its folder of the build tree).
cd "$(in_place "$(realpath -e .)")"
exec bash "${args[@]}"
