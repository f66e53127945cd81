# The tests' private namespaces leave the machine as it was. Inside a namespace that stands for
# a machine with neither /var/db nor /run/com.qk.vrx.remote-desktop, the system tests' namespace,
# the supervision tests' one and the system log tests' one each give their program the
# directories it uses, empty and writable; afterwards that machine still has neither, and
# nothing was left in its /tmp.
source "$(dirname "$0")/lib.sh"
require_root
run_in_namespace=$1
with_journald=$2
if [[ -z ${TRD_MACHINE_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env TRD_MACHINE_NAMESPACE=1 bash "$0" "$@"
fi
# The stand-in machine: an empty /run, a /tmp with only the checkout (where it is in the
# machine's /tmp), and /var with its db hidden by a whiteout.
source "$(dirname "$0")/../../tools/private_tmp.sh"
private_tmp "$(dirname "$0")/../.." "$(dirname "$run_in_namespace")" "$(dirname "$with_journald")"
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/machine/upper /run/machine/work
[[ -e /var/db ]] && mknod /run/machine/upper/db c 0 0
mount -t overlay overlay -o lowerdir=/var,upperdir=/run/machine/upper,workdir=/run/machine/work /var
# What the stand-in's /tmp holds itself (not what the checkout's bind holds).
tmp_listing() { find /tmp -xdev -mindepth 1 | sort; }
tmp_before=$(tmp_listing)
machine_is_clean() {
  [[ ! -e /var/db && ! -e /run/com.qk.vrx.remote-desktop && $(tmp_listing) == "$tmp_before" ]] ||
    fail "$1 changed the machine: $(ls -d /var/db /run/com.qk.vrx.remote-desktop 2>/dev/null)" \
      "$(diff <(echo "$tmp_before") <(tmp_listing))"
}
machine_is_clean "the stand-in"

uses_both='for d in /var/db /run/com.qk.vrx.remote-desktop; do
  [[ -d $d && -z $(ls -A "$d") ]] && touch "$d/written" || exit 1
done'
bash "$run_in_namespace" bash -c "$uses_both" || fail "the supervision tests' namespace lacks a directory"
machine_is_clean "the supervision tests' namespace"
# A script of the system tests.
script=$(mktemp /run/machine/script.XXXXXX)
cat >"$script" <<SCRIPT
source "$(dirname "$0")/lib.sh"
enter_namespace
$uses_both
SCRIPT
bash "$script" || fail "the system tests' namespace lacks a directory"
machine_is_clean "the system tests' namespace"
if [[ -x /lib/systemd/systemd-journald ]]; then
  bash "$with_journald" bash -c '[[ -d /var/db && -z $(ls -A /var/db) ]] && touch /var/db/written' ||
    fail "the system log tests' namespace lacks /var/db"
  machine_is_clean "the system log tests' namespace"
fi
echo ok
