// The command line of `TovanRemoteDesktop`: every accepted argument vector and its verb.
// Matching is exact and case-sensitive, options only in the listed order; parsing touches
// nothing outside its arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/host/agent_version.h"

namespace trd::daemon::host::cli {

enum class ParsedCommand : int {
  RunDaemon = 0,
  Status = 1,
  Enroll = 2,
  SupportFile = 3,
  KeepInstaller = 5,
  Update = 6,
  Uninstall = 7,
  EnrollWithAccessKey = 8,
  EnrollWithKeyInput = 9,
  EnrollReportingOutcome = 10,
  EnrollWithKeyInputReportingOutcome = 11,
  AccessKeySet = 12,
  AccessKeySetWithInput = 13,
  AccessKeySetWithInputIfNone = 14,
  AccessKeyRemove = 15,
  AccessKeyRemoveConfirmed = 16,
  UninstallFollowingUpdate = 17,
  UninstallResettingGrants = 18,
  Usage = 19,
};

std::string_view LogName(ParsedCommand command);

// The version to install and the SHA-256 its downloaded package must have.
struct UpdaterRequest {
  AgentVersion version;
  std::string sha256;
  bool operator==(const UpdaterRequest&) const = default;
};

struct UpdaterCommandLine {
  // Exactly "--version", a four-part version, "--sha256", 64 lowercase hexadecimal digits.
  static std::optional<UpdaterRequest> TryParseOptions(std::span<const std::string> options);
  static bool IsSha256(std::string_view text);
};

struct ParseResult {
  ParsedCommand command = ParsedCommand::Usage;
  std::string package_path;                       // only with KeepInstaller
  std::optional<UpdaterRequest> updater_request;  // only with Update
  std::string support_folder;                     // only with SupportFile and a folder
};

struct DaemonCommandLine {
  static ParseResult Parse(std::span<const std::string> args);
  // The forms that carry no value.
  static ParsedCommand ParseCommand(std::span<const std::string> args);
  // 2 to 1023 characters, the first "/", no control character (U+0000-U+001F, U+007F-U+009F);
  // text that isn't UTF-8 fails too. The file system isn't looked at.
  static bool IsPkgPath(std::string_view text);
};

}  // namespace trd::daemon::host::cli
