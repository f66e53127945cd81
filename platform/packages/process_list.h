// The process list of the system's `ps`, as `ps -axo pid=,uid=,comm=` prints it: every
// process with its effective user and the path of what it runs, then one login window per
// session the service manager's stand-ins recorded.
//
// A signed-in user's session on the other system has a login window process of that user's,
// and the login window of nobody signed in one of root's. Here a session is a record of the
// service manager's stand-ins (platform/launchd's session records), and its login window is
// listed as a process whose id is the session's audit session id: the same number that
// trd-launchd names the login window's domain by ("loginwindow/<id>"). Nothing runs under
// that id; readers use these lines for the user and the domain only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/launchd/audit_sessions.h"

namespace trd::platform::packages {

#ifndef TRD_PS_PATH
#error "TRD_PS_PATH is set by the build"
#endif
// Where the daemon finds the process list's tool.
inline constexpr const char* kPsPath = TRD_PS_PATH;
inline constexpr const char* kLoginWindowPath =
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";

struct ProcessLine {
  int32_t pid = 0;
  uint32_t uid = 0;
  std::string command;
  friend bool operator==(const ProcessLine&, const ProcessLine&) = default;
};

// The running processes (from `proc`), in pid order, then the sessions' login windows in
// audit session order.
std::vector<ProcessLine> ProcessList(const launchd::AuditSessionRegistry& registry,
                                     const std::string& proc = "/proc");

// One line per entry: "<pid> <uid> <command>\n", the numbers right-aligned as ps does.
std::string FormatProcessList(const std::vector<ProcessLine>& lines);

}  // namespace trd::platform::packages
