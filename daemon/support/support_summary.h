// "agent.txt", the first entry of every support file: when it was collected, which daemon made
// it, the system's version and build, the machine's model and architecture, the architecture
// the daemon was built for, the time zone and how long the machine has been up, as aligned
// lines of a label and a value. Also the account that ran the command line through sudo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/support/support_interop.h"
#include "platform/sysctl/sysctl.h"

namespace trd::daemon::support {

using UtcTime = std::chrono::system_clock::time_point;

// The UTC second of `time`: "20261226T211814Z" (basic) or "2026-12-26T21:18:14Z".
std::string UtcSecondText(UtcTime time, bool basic);

struct MacSupportSummary {
  UtcTime Collected;
  std::string AgentVersion;
  std::string ProductVersion;  // empty when unavailable
  std::string Build;
  std::string Model;
  std::string Architecture;  // "Arm64" or "X64"
  std::string AgentArchitecture;
  std::string TimeZone;  // "Europe/Berlin"
  std::chrono::seconds UtcOffset{0};
  std::chrono::seconds Uptime{0};  // never negative

  // Nine lines, each ending in a line feed, the values aligned at the 18th character.
  std::string Format() const;
  friend bool operator==(const MacSupportSummary&, const MacSupportSummary&) = default;
};

// The account a support file is made for.
struct SupportInvoker {
  uint32_t UserId = 0;
  uint32_t GroupId = 0;
  std::string Home;
  friend bool operator==(const SupportInvoker&, const SupportInvoker&) = default;
};

struct SupportSummary {
  // The label and ":" padded to 17 characters, the value ("unknown" when empty), a line feed.
  static void Line(std::string& builder, std::string_view label, std::string_view value);
  // "Europe/Berlin (UTC+01:00)".
  static std::string TimeZoneText(std::string_view zone, std::chrono::seconds offset);
  // "3d 04:05:06".
  static std::string UptimeText(std::chrono::seconds uptime);
};

// The support file's readings of the system, shared and stateless; the other headers of the
// support file add theirs to this namespace (crash reports, tools, the unified log, masking).
namespace SupportSystem {

using Environment = std::function<std::optional<std::string>(const char* name)>;
using PasswordLookup = std::function<std::optional<PasswordEntry>(uint32_t user_id)>;

// The summary at `collected`; never fails: what can't be read is empty (the uptime zero).
MacSupportSummary Summary(UtcTime collected, const platform::sysctl::SysctlSources& sources = {});
// The account that ran the program through sudo ("SUDO_UID", "SUDO_GID", plain unsigned
// decimal numbers; not root; with a home folder in the password database), or none.
std::optional<SupportInvoker> Invoker(const Environment& environment = {},
                                      const PasswordLookup& lookup = {});
// The machine's architecture as this build reports it: "Arm64" or "X64".
std::string_view BuildArchitecture();

}  // namespace SupportSystem

}  // namespace trd::daemon::support
