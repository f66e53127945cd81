# The tests' private namespaces leave the machine as it was. Inside a namespace that stands for
# a machine with neither /var/db nor /run/com.qk.vrx.remote-desktop, the system tests' namespace,
# the supervision tests' one, the system log tests' one and the test accounts' one each give
# their program the directories it uses, empty and writable, and the checkout in reach of
# another user, wherever it lies (checkout_elsewhere.sh runs this from a folder only root can
# enter, and from /mnt); afterwards that machine still has neither directory, nothing was left
# in its /tmp or its /mnt, and the folders on the way to the checkout have their modes.
source "$(dirname "$0")/lib.sh"
require_root
run_in_namespace=$1
with_journald=$2
if [[ -z ${TRD_MACHINE_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env TRD_MACHINE_NAMESPACE=1 bash "$0" "$@"
fi
# The stand-in machine: an empty /run, a /tmp with only the checkout (where it is in the
# machine's /tmp), an empty /mnt (unless the checkout is there), and /var with its db hidden by a
# whiteout.
checkout=$(realpath -e "$(dirname "$0")/../..")
source "$(dirname "$0")/../../tools/private_tmp.sh"
private_tmp "$(dirname "$0")/../.." "$(dirname "$run_in_namespace")" "$(dirname "$with_journald")"
mount -t tmpfs -o mode=0755 tmpfs /run
[[ $checkout == /mnt/* ]] || mount -t tmpfs -o mode=0755 tmpfs /mnt
mkdir -p /run/machine/upper /run/machine/work
[[ -e /var/db ]] && mknod /run/machine/upper/db c 0 0
mount -t overlay overlay -o lowerdir=/var,upperdir=/run/machine/upper,workdir=/run/machine/work /var
# What the stand-in's /tmp and /mnt hold themselves (not what the checkout's bind holds), and the
# modes of the folders on the way to the checkout.
listing() {
  find /tmp /mnt -xdev -mindepth 1 | sort
  local folder=$checkout
  while [[ $folder != / ]]; do
    stat -c '%a %U %n' "$folder"
    folder=$(dirname "$folder")
  done
}
before=$(listing)
machine_is_clean() {
  [[ ! -e /var/db && ! -e /run/com.qk.vrx.remote-desktop && $(listing) == "$before" ]] ||
    fail "$1 changed the machine: $(ls -d /var/db /run/com.qk.vrx.remote-desktop 2>/dev/null)" \
      "$(diff <(echo "$before") <(listing))"
}
machine_is_clean "the stand-in"

uses_both='for d in /var/db /run/com.qk.vrx.remote-desktop; do
  [[ -d $d && -z $(ls -A "$d") ]] && touch "$d/written" || exit 1
done'
# Another user (nobody) reads a file of the checkout.
reached="setpriv --reuid=65534 --regid=65534 --clear-groups -- cat $(quote "$checkout/tools/namespace.sh") >/dev/null ||
  { echo 'nobody cannot reach the checkout' >&2; exit 1; }"
bash "$run_in_namespace" bash -c "$uses_both; $reached" ||
  fail "the supervision tests' namespace lacks a directory or the checkout"
machine_is_clean "the supervision tests' namespace"
# A script of the system tests.
script=$(mktemp /run/machine/script.XXXXXX)
cat >"$script" <<SCRIPT
source "$(dirname "$0")/lib.sh"
enter_namespace
$uses_both
$reached
SCRIPT
bash "$script" || fail "the system tests' namespace lacks a directory or the checkout"
machine_is_clean "the system tests' namespace"
if [[ -x /lib/systemd/systemd-journald ]]; then
  bash "$with_journald" bash -c "[[ -d /var/db && -z \$(ls -A /var/db) ]] && touch /var/db/written; $reached" ||
    fail "the system log tests' namespace lacks /var/db or the checkout"
  machine_is_clean "the system log tests' namespace"
fi
if command -v openssl >/dev/null; then
  bash "$checkout/platform/authorization/testing/with_test_accounts.sh" bash -c "$reached" ||
    fail "the test accounts' namespace lacks the checkout"
  machine_is_clean "the test accounts' namespace"
fi
# A busy folder's entries come and go while it is covered, as other tests' files in /tmp do: an
# entry gone before its bind is left out, and the cover holds what stays; so does a cover of
# that cover (as a checkout's namespace covers the /tmp a closed checkout's covered). Each name
# is new, as a temporary folder's is, and the oldest (the next to go) is listed last.
busy=/run/machine/busy
mkdir "$busy"
touch "$busy/stays"
(for ((n = 0; ; n++)); do
  mkdir "$busy/z$((999999999 - n))"
  ((n < 50)) || rmdir "$busy/z$((999999999 - n + 50))"
done) &
churn=$!
for _ in $(seq 40); do
  unshare --mount --propagation private bash -c \
    'set -e; source "$1"; cover_with_entries "$2" 0700; [[ -e $2/stays ]]
     unshare --mount --propagation private bash -c "set -e; source \"\$1\"
       cover_with_entries \"\$2\" 0711; [[ -e \$2/stays ]]" _ "$1" "$2"' _ \
    "$checkout/tools/namespace.sh" "$busy" || fail "covering a folder whose entries come and go failed"
done
kill "$churn"
wait "$churn" || true
echo ok
