# The whole update through the updater copy, every part real in a private mount namespace: the
# installed system run by the service manager's stand-in from its job file, its bundle signed
# with the tests' maker key, a downloaded package in the updates folder, and "update" run on a
# terminal from the installed bundle, which starts the verified copy of the bundle. Packages
# signed by another key, changed by one byte, or of an older version are refused by the copy,
# recorded as failed and logged with their verdict; the package of the build-numbered version
# 1.0.1+5 installs, the new daemon starts and answers healthy, "last-update" says installed, and
# the new daemon's audit trail has the update's record. With "rollback", the package's daemon
# never answers: after the health wait the copy installs the installed version's package again,
# that daemon answers, and the update is recorded as rolled back.
#
#   whole_update.sh install|rollback <daemon (for a rollback, one built with a 1-minute
#                   health wait)> <daemon of version 1.0.1.5> <trd-launchd>
#                   <launchctl> <trd-codesign> <trd-pkgbuild> <bundle check of the tests' key>
#                   <the build's bundle check> <the tests' maker key> <maker team>
#                   <uninstall.sh> <the project's job files>
source "$(dirname "$0")/lib.sh"
require_root
command -v script >/dev/null || { echo "skipped: no script"; exit 77; }
command -v strip >/dev/null || { echo "skipped: no strip"; exit 77; }
enter_namespace "$@"
mode=$1
shift
daemon_build=$1
next_build=$2
launchd=$3
launchctl=$4
codesign_tool=$5
pkgbuild=$6
test_check=$7
build_check=$8
maker_key=$9
team=${10}
uninstaller=${11}
job_files=${12}
make_work

# Without their debugging sections the daemons fit the 256 MiB a package may have; the
# sanitizers' build of the daemon doesn't, and then there is no package to test with.
strip --strip-debug -o "$work/daemon" "$daemon_build"
strip --strip-debug -o "$work/next" "$next_build"
if (($(stat -c %s "$work/next") > 200 * 1024 * 1024)); then
  echo "skipped: this build's daemon is too large for a package"
  exit 77
fi

# The bundle check anchored at the tests' maker key, in this namespace only; the maker's key is
# also the trusted installer certificate of the maker's team.
mount --bind "$test_check" "$build_check"
mkdir -p /run/com.qk.vrx.remote-desktop
echo "$("$codesign_tool" public "$maker_key") $team Quenlark Ltd" \
  >/run/com.qk.vrx.remote-desktop/installer-certificates
"$codesign_tool" keygen "$work/other.key" >/dev/null

# make_bundle <folder> <daemon> <version>: the app bundle in <folder>, its program signed.
make_bundle() {
  local contents="$1/Tovan Remote Desktop.app/Contents"
  mkdir -p "$contents/MacOS" "$contents/Resources"
  cp "$2" "$contents/MacOS/TovanRemoteDesktop"
  cp "$uninstaller" "$contents/Resources/uninstall.sh"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleExecutable</key><string>TovanRemoteDesktop</string><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' "$3" >"$contents/Info.plist"
  "$codesign_tool" sign --key "$maker_key" --identifier com.qk.vrx.remote-desktop.daemon \
    --team "$team" "$contents/MacOS/TovanRemoteDesktop"
}
location="/Library/Application Support/Quenlark/Tovan Remote Desktop"
cli="$location/Tovan Remote Desktop.app/Contents/MacOS/TovanRemoteDesktop"
make_bundle "$location" "$work/daemon" 1.0.0
install_job_files "$job_files"

# The packages: each installs a bundle, and its postinstall restarts the daemon's job.
mkdir -p "$work/scripts"
printf '#!/bin/bash\nexec "%s" kickstart -k system/com.qk.vrx.remote-desktop.daemon\n' \
  "$launchctl" >"$work/scripts/postinstall"
chmod 0755 "$work/scripts/postinstall"
# package <name> <version> <daemon> <key>
package() {
  make_bundle "$work/root-$1" "$3" "$2"
  "$pkgbuild" --root "$work/root-$1" --identifier com.qk.vrx.remote-desktop --version "$2" \
    --install-location "$location" --scripts "$work/scripts" --key "$4" --team "$team" \
    "$work/$1.pkg" >/dev/null
}
if [[ $mode == install ]]; then
  package next 1.0.1+5 "$work/next" "$maker_key"
  package other-key 1.0.1+5 "$work/next" "$work/other.key"
  package older 0.9.0 "$work/next" "$maker_key"
  cp "$work/next.pkg" "$work/changed.pkg"
  size=$(stat -c %s "$work/changed.pkg")
  # One byte in the middle, inverted (a fixed value could be the byte already there).
  byte=$(od -An -tu1 -j $((size / 2)) -N 1 "$work/changed.pkg" | tr -d ' ')
  printf "\\x$(printf %02x $((byte ^ 0xff)))" |
    dd of="$work/changed.pkg" bs=1 seek=$((size / 2)) conv=notrunc status=none
  cmp -s "$work/next.pkg" "$work/changed.pkg" && fail "the byte wasn't changed"
else
  # The installed version's own package, and one whose daemon fails at once, every time.
  package current 1.0.0 "$work/daemon" "$maker_key"
  printf '#!/bin/sh\nexit 1\n' >"$work/failing"
  chmod 0755 "$work/failing"
  package failing 1.0.1+5 "$work/failing" "$maker_key"
fi

db=/var/db/com.qk.vrx.remote-desktop
updates=$db/updates
log=/var/log/com.qk.vrx.remote-desktop.daemon.log
"$launchd" --daemon-plist /Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist \
  --throttle 1 2>"$work/launchd.log" &
pids+=($!)
wait_for 60 grep -qs "Control socket listening." "$log" || fail "no control socket: $(cat "$work/launchd.log")"

updater_free() { flock -n "$updates/updater.lock" true; }
record() { cat "$updates/last-update" 2>/dev/null | head -2 | paste -sd ' '; }

# update_with <package> <version a.b.c.d>: the package as the daemon downloads it, then the
# update verb for it; waits for the copy's end. $LOG holds the copy's lines of this run.
update_with() {
  mkdir -p -m 0700 "$updates"
  install -m 0600 "$work/$1.pkg" "$updates/incoming.pkg"
  local sha lines=0
  sha=$(sha256sum "$work/$1.pkg" | cut -d ' ' -f 1)
  [[ -f $updates/updater.log ]] && lines=$(wc -l <"$updates/updater.log")
  on_terminal "$(quote "$cli")" update --version "$2" --sha256 "$sha"
  expect_eq "$RC" 0 "update with $1: $OUT"
  [[ $OUT == "New sessions are held off while the update runs.
The update to $2 runs as process "+([0-9])". Its log: $updates/updater.log; installer's: $updates/installer.log." ]] ||
    fail "update's lines: $OUT"
  # A rollback waits for the new version's health first (1 minute with the rollback's daemon).
  wait_for 600 updater_free || fail "the copy didn't end: $(tail -5 "$updates/updater.log")"
  LOG=$(tail -n +$((lines + 1)) "$updates/updater.log")
}
shopt -s extglob

if [[ $mode == rollback ]]; then
  # The installed version's package kept, as its install's postinstall keeps it.
  capture "$cli" keep-installer "$work/current.pkg"
  expect_eq "$RC" 0 "keep-installer: $ERR"
  update_with failing 1.0.1.5
  [[ $LOG == *"1.0.1.5 wasn't running within 1 minutes of its installer exiting."* ]] ||
    fail "no failed health: $LOG"
  [[ $LOG == *"Update to 1.0.1.5: rolled back to the installed version."* ]] || fail "the end: $LOG"
  expect_eq "$(record)" "RolledBack 1.0.1.5" "the record"
  capture "$cli" status
  [[ $OUT == "Version:         1.0.0.0"* ]] || fail "the rolled-back daemon's status: $OUT"
  echo "ok"
  exit 0
fi

# Refused by the copy: another key, a changed byte, an older version. Nothing is installed.
for case in "other-key 1.0.1.5 SignatureRejected" "changed 1.0.1.5 SignatureRejected" \
  "older 0.9.0.0 NotNewer"; do
  read -r name version verdict <<<"$case"
  update_with "$name" "$version"
  [[ $LOG == *"The downloaded pkg was rejected: $verdict "* ]] || fail "$name: $LOG"
  [[ $LOG == *"Update to $version: failed."* ]] || fail "$name's end: $LOG"
  expect_eq "$(record)" "Failed $version" "the record of $name"
  capture "$cli" status
  [[ $OUT == "Version:         1.0.0.0"* ]] || fail "after $name: $OUT"
done

# The build-numbered release installs; the new daemon answers healthy.
update_with next 1.0.1.5
[[ $LOG == *"Updating from 1.0.0.0 to 1.0.1.5."* ]] || fail "the start: $LOG"
[[ $LOG == *"1.0.1.5 is running, "* ]] || fail "no health: $LOG"
[[ $LOG == *"Update to 1.0.1.5: installed."* ]] || fail "the end: $LOG"
expect_eq "$(record)" "Installed 1.0.1.5" "the record"
capture "$cli" status
[[ $OUT == "Version:         1.0.1.5"* ]] || fail "the new daemon's status: $OUT"
# The daemon audits a finished update at its start and then once a minute; this one finished
# after the new daemon had started.
audited() {
  grep -l '"type":"updateFinished","outcome":"installed","version":"1.0.1.5"' \
    "$db"/audit/*.json 2>/dev/null | grep -q .
}
wait_for 150 audited || fail "no record of the install: $(cat "$db"/audit/*.json)"
echo "ok"
