#!/usr/bin/env bash
# Lays the system out on the machine's own paths as its installer does:
#   - the app bundle "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote
#     Desktop.app" with the daemon and the indicator in Contents/MacOS, the agent in the helper
#     bundle of Contents/Helpers, the install's own libsodium in Contents/Frameworks (Debian's
#     libsodium.so.23, which the support file is sealed with), the uninstaller in
#     Contents/Resources and the version in Contents/Info.plist;
#   - the package's receipt, which the uninstaller removes;
#   - the machine's privacy grants (screen recording, accessibility, remote desktop) allowed, as
#     an administrator sets them;
#   - the job files of the daemon, the login window's agent and the indicator (install/ of the
#     source tree) in /Library/LaunchDaemons and /Library/LaunchAgents, root's and writable by
#     nobody else, which the service manager runs them from.
# Run it as root in a mount namespace whose /Library is the run's own.
#
#   install_layout.sh --daemon <program> --agent <program> --indicator <program>
#                     --uninstaller <uninstall.sh> --version <a.b.c.d> --job-files <dir>
#
# The version is the daemon's; the bundle and the receipt name it as its release a.b.c+d.
# Sourced, it defines install_job_files <dir> alone.
set -euo pipefail

install_job_files() {
  local folder
  for folder in LaunchDaemons LaunchAgents; do
    mkdir -p "/Library/$folder"
    install -m 0644 "$1/$folder"/*.plist "/Library/$folder/"
  done
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

daemon='' agent='' indicator='' uninstaller='' version='' job_files=''
while (($# > 0)); do
  (($# >= 2)) || { echo "install_layout.sh: $1 needs a value" >&2; exit 2; }
  case $1 in
    --daemon) daemon=$2 ;;
    --agent) agent=$2 ;;
    --indicator) indicator=$2 ;;
    --uninstaller) uninstaller=$2 ;;
    --version) version=$2 ;;
    --job-files) job_files=$2 ;;
    *) echo "install_layout.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ -z $daemon || -z $agent || -z $indicator || -z $uninstaller || -z $job_files ||
      ! $version =~ ^([0-9]+\.[0-9]+\.[0-9]+)\.([0-9]+)$ ]]; then
  echo "usage: install_layout.sh --daemon <program> --agent <program> --indicator <program>" \
    "--uninstaller <uninstall.sh> --version <a.b.c.d> --job-files <dir>" >&2
  exit 2
fi
release=${BASH_REMATCH[1]}+${BASH_REMATCH[2]}

location="/Library/Application Support/Quenlark/Tovan Remote Desktop"
contents="$location/Tovan Remote Desktop.app/Contents"
helper_macos="$contents/Helpers/Tovan Remote Desktop.app/Contents/MacOS"
mkdir -p "$contents/MacOS" "$helper_macos" "$contents/Frameworks" "$contents/Resources"
install -m 0755 "$daemon" "$contents/MacOS/TovanRemoteDesktop"
install -m 0755 "$indicator" "$contents/MacOS/TovanRemoteDesktopIndicator"
install -m 0755 "$agent" "$helper_macos/TovanRemoteDesktopHelper"
sodium=(/usr/lib/*/libsodium.so.23)
[[ -e ${sodium[0]} ]] || { echo "install_layout.sh: no libsodium.so.23 on this machine" >&2; exit 1; }
install -m 0644 "${sodium[0]}" "$contents/Frameworks/libsodium.dylib"
install -m 0755 "$uninstaller" "$contents/Resources/uninstall.sh"
cat >"$contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>TovanRemoteDesktop</string>
	<key>CFBundleIdentifier</key>
	<string>com.qk.vrx.remote-desktop</string>
	<key>CFBundleShortVersionString</key>
	<string>$release</string>
</dict>
</plist>
PLIST
chmod 0644 "$contents/Info.plist"
mkdir -p -m 0755 /var/db/receipts
printf 'identifier=com.qk.vrx.remote-desktop\nversion=%s\ninstall-location=%s\n' "$release" \
  "$location" >/var/db/receipts/com.qk.vrx.remote-desktop.receipt
chmod 0644 /var/db/receipts/com.qk.vrx.remote-desktop.receipt

grants="/Library/Application Support/Tovan Platform/Grants"
mkdir -p "$grants"
for grant in screen-recording accessibility remote-desktop; do
  echo allowed >"$grants/$grant"
  chmod 0644 "$grants/$grant"
done

install_job_files "$job_files"
chmod -R go-w /Library
