// The usage text of `TovanRemoteDesktop`, written unchanged to standard error for every
// argument vector the command line doesn't accept, and after "Run this with sudo." when the
// daemon is started without root. One constant; it ends with its own line feed.
#pragma once

#include <string_view>

namespace trd::daemon::host::cli {

// clang-format off
inline constexpr std::string_view kUsageText = R"USAGE(Usage:
  (no arguments)  run as the daemon, under launchd
  status          show the status - needs sudo
  enroll [--access-key]
                  enroll with the registration token piped to standard input, as the
                  install script does; with --access-key, a new access key for this
                  computer is shown on the terminal first and typed back to confirm
                  it - needs sudo
  enroll --access-key-input
                  the same, with this computer's access key on the line after the token,
                  from the app that showed it - needs sudo
  enroll [--access-key-input] --report-outcome
                  the same, for the app that installs Tovan Remote Desktop: nothing is
                  asked on the terminal, and standard output has the outcome's name
                  alone - needs sudo
  access-key set  give this computer a new access key, shown on the terminal and typed
                  back to confirm it; every remote session must then prove it - needs
                  sudo
  access-key set --access-key-input [--if-none]
                  the same, with the new key on standard input, from the app that let
                  the person choose it; with --if-none, only while this computer has
                  no key - needs sudo
  access-key remove
                  remove it, once confirmed on the terminal - needs sudo
  access-key remove --confirmed
                  the same, confirmed in the app that runs it: nothing is asked on the
                  terminal, and this computer is no longer meant to have a key - needs
                  sudo
  keep-installer <pkg>
                  keep the pkg, a full path, as the installed version's, for an update to
                  roll back to; the pkg's postinstall runs it - needs sudo
  update --version <version> --sha256 <hash>
                  install the downloaded pkg of that version, in the update folder, and
                  roll back if it doesn't come back - needs sudo
  support-file [folder]
                  write an encrypted support file for Quenlark support, to the folder
                  (a full path) or your desktop - needs sudo
  uninstall [--follow-update | --reset-grants]
                  remove the pkg's install, this Mac's enrollment, the daemon's
                  directory and its logs, once an update that runs has ended; with
                  --follow-update, the uninstall of the version that update installed
                  runs in its place; with --reset-grants, the macOS permissions given to
                  it are removed first - needs sudo
)USAGE";
// clang-format on

}  // namespace trd::daemon::host::cli
