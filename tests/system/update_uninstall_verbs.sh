# The update and uninstall verbs as a person runs them on a terminal, against the installed
# system under the service manager's stand-in, enrolled with the local backend. update: without
# root it exits 4, from another bundle or while another update runs it starts nothing, and a
# copy of the bundle that isn't the maker's signed daemon (this build names no maker key) is
# never started. uninstall: without root it exits 4 and touches nothing; as root it stops the daemon's job, removes the enrollment, the daemon
# directory but a local Stop's block still in force, the logs, the permissions, the bundle, the
# job files and the receipt, and leaves nothing else behind (the namespace's folders listed
# before the install and after the uninstall). Without the uninstaller, or from another version,
# it removes nothing.
#
#   update_uninstall_verbs.sh <daemon built for the local backend at 127.0.0.1:8443> <trd-launchd>
#                             <launchctl> <uninstall.sh> <tools folder> <the project's job files>
source "$(dirname "$0")/lib.sh"
require_root
command -v node >/dev/null || { echo "skipped: no node"; exit 77; }
# A network of its own: the backend's fixed port is this test's alone.
enter_network_namespace "$@"
enter_namespace "$@"
daemon_build=$1
launchd=$2
launchctl=$3
uninstaller=$4
tools=$5
job_files=$6
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
make_work

# What the machine holds of its own, before anything is installed: the system keychain's folder,
# the grant store's, the folders of the job files, the receipts and the authorization rights.
app_support="/Library/Application Support"
keychain=/Library/Keychains/System.keychain
grants="$app_support/Tovan Platform/Grants"
mkdir -p -m 0700 "$keychain"
mkdir -p -m 0755 "$grants" /Library/LaunchDaemons /Library/LaunchAgents /var/db/receipts
mkdir -p -m 0700 /var/db/authorization/rights
# (The service manager's socket is the system's too.)
listing() {
  find /var/db /var/log /Library /run/com.qk.vrx.remote-desktop -mindepth 1 \
    ! -path /run/com.qk.vrx.remote-desktop/launchd.sock -printf '%p %u %m\n' | sort
}
listing >"$work/before"

# The installed system: the bundle with its version and uninstaller, the job files, the
# receipt, the permissions granted, and the daemon run by the service manager from its job file.
app="$app_support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app"
contents="$app/Contents"
cli="$contents/MacOS/TovanRemoteDesktop"
mkdir -p "$contents/MacOS" "$contents/Resources"
cp "$daemon_build" "$cli"
cp "$uninstaller" "$contents/Resources/uninstall.sh"
info_plist() {
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' "$1" >"$contents/Info.plist"
}
info_plist 1.0.0
install_job_files "$job_files"
daemon_plist=/Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist
echo "com.qk.vrx.remote-desktop 1.0.0" >/var/db/receipts/com.qk.vrx.remote-desktop.receipt
for grant in screen-recording accessibility; do echo allowed >"$grants/$grant"; done
socket=/var/db/com.qk.vrx.remote-desktop/control.sock
log=/var/log/com.qk.vrx.remote-desktop.daemon.log

# The local backend behind an authority only this namespace trusts; its state lives outside
# the listed folders.
start_local_backend "$work" "$tools"

# A local Stop in force for an hour, saved before this start, which the removal keeps with the
# directory around it.
db=/var/db/com.qk.vrx.remote-desktop
mkdir -m 0700 "$db"
(umask 077 && date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%S.0000000+00:00 >"$db/local-stop")

"$launchd" --daemon-plist "$daemon_plist" --throttle 1 2>"$work/launchd.log" &
pids+=($!)
wait_for 60 grep -qs "Control socket listening." "$log" || fail "no control socket: $(cat "$work/launchd.log")"
node "$tools/backend/backend.mjs" token --state "$work/backend" >"$work/token"
"$cli" enroll <"$work/token" >"$work/enroll.out" 2>&1 || fail "enroll: $(cat "$work/enroll.out")"
[[ -n $(ls -A "$keychain") ]] || fail "no credential in the keychain after enrolling"

# update: not root, from another bundle, a copy that isn't the maker's signed daemon, and while
# another update holds the lock.
hash=$(printf 'a%.0s' {1..64})
on_terminal "${nobody[*]}" "$(quote "$cli")" update --version 1.0.1.0 --sha256 "$hash"
expect_eq "$RC" 4 "update without root"
expect_eq "$OUT" "Run this with sudo." "its text"
mkdir -p "$work/Other.app/Contents/MacOS"
cp "$cli" "$work/Other.app/Contents/MacOS/TovanRemoteDesktop"
on_terminal "$(quote "$work/Other.app/Contents/MacOS/TovanRemoteDesktop")" update --version 1.0.1.0 --sha256 "$hash"
expect_eq "$RC" 1 "update from another bundle"
expect_eq "$OUT" "update runs from the installed bundle, $app, not $work/Other.app." "its text"
on_terminal "$(quote "$cli")" update --version 1.0.1.0 --sha256 "$hash"
expect_eq "$RC" 1 "update with a copy that isn't signed"
expect_eq "$OUT" "New sessions are held off while the update runs.
The update to 1.0.1.0 wasn't started. Restart the Mac, then run update again." "its lines"
[[ ! -e $db/updates/updater.app ]] || fail "the refused copy was left"
exec 8>>"$db/updates/updater.lock"
flock -n 8 || fail "the updater's lock is still held"
on_terminal "$(quote "$cli")" update --version 1.0.1.0 --sha256 "$hash"
expect_eq "$RC" 1 "update while another runs"
expect_eq "$OUT" "An update is running already; nothing was started." "its text"
exec 8>&-

# uninstall, not root: refused before anything is looked at.
listing >"$work/installed"
on_terminal "${nobody[*]}" "$(quote "$cli")" uninstall
expect_eq "$RC" 4 "uninstall without root"
expect_eq "$OUT" "Run this with sudo." "its text"

# Another version installed: nothing is removed.
info_plist 2.0.0
on_terminal "$(quote "$cli")" uninstall --reset-grants
expect_eq "$RC" 1 "uninstall from another version"
expect_eq "$OUT" "Version 2.0.0.0 is installed, this is 1.0.0.0: run uninstall --reset-grants again, the installed version's. Nothing was removed." "its text"
info_plist 1.0.0
# The running daemon writes its audit records and drops them once the backend has them, on its
# own time: the trail's files are left out of this comparison, its folder is not.
removed() { diff <(listing | grep -v "^$db/audit/") <(grep -v "^$db/audit/" "$work/installed"); }
removed >/dev/null || fail "something changed: $(removed)"
test -S "$socket" || fail "the daemon stopped"

# The whole uninstall, with the permissions.
job=system/com.qk.vrx.remote-desktop.daemon
daemon_pid=$("$launchctl" print "$job" | sed -n 's/^\tpid = //p')
[[ -n $daemon_pid ]] || fail "the service manager runs no daemon: $("$launchctl" print "$job" 2>&1)"
on_terminal "$(quote "$cli")" uninstall --reset-grants
expect_eq "$RC" 0 "uninstall: $OUT"
expect_eq "$OUT" "Enrollment removed.
Kept the local Stop's block, which still holds, and the directory around it: a reinstall within it is declined until it ends.
Tovan Remote Desktop was removed from this Mac.
Its macOS permissions were removed too." "uninstall's lines"

# The daemon's job is gone, and nothing is left but the block and the directory around it.
capture "$launchctl" print "$job"
expect_eq "$RC" 113 "the daemon's job after the uninstall"
daemon_gone() { ! kill -0 "$daemon_pid" 2>/dev/null; }
wait_for 60 daemon_gone || fail "the daemon still runs"
{ cat "$work/before"; printf '%s root 755\n%s root 600\n' "$db" "$db/local-stop"; } | sort >"$work/expected"
diff <(listing) "$work/expected" >"$work/diff" || fail "what is left differs: $(cat "$work/diff")"
echo "ok"
