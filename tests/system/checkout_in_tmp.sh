# Runs a system test's script as it runs from a checkout in the machine's /tmp (a fresh clone
# there): inside a private mount namespace with a /tmp of its own, the source tree and the build
# tree are bound at /tmp/trd-checkout/source and /tmp/trd-checkout/build, and the script and
# every argument that names a path in either tree are given as that path there.
#
#   checkout_in_tmp.sh <source tree> <build tree> <script> [<argument>...]
source "$(dirname "$0")/lib.sh"
require_root
if [[ -z ${TRD_CHECKOUT_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env TRD_CHECKOUT_NAMESPACE=1 bash "$0" "$@"
fi
unset TRD_CHECKOUT_NAMESPACE
source_tree=$(realpath -e "$1")
build_tree=$(realpath -e "$2")
shift 2
source "$source_tree/tools/private_tmp.sh"
private_tmp "$source_tree" "$build_tree"
place=/tmp/trd-checkout
mkdir -p "$place/source" "$place/build"
mount --bind "$source_tree" "$place/source"
mount --bind "$build_tree" "$place/build"
args=()
for arg in "$@"; do
  # The build tree first: it is often inside the source tree.
  case $arg in
    "$build_tree" | "$build_tree"/*) arg=$place/build${arg#"$build_tree"} ;;
    "$source_tree" | "$source_tree"/*) arg=$place/source${arg#"$source_tree"} ;;
  esac
  args+=("$arg")
done
exec bash "${args[@]}"
