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

// What the updater is to install: the version, and the SHA-256 its downloaded package must
// have (64 lower-case hexadecimal digits). The `update` verb's options, and what the daemon's
// update check hands its updater.
struct UpdaterRequest {
  AgentVersion Version;
  std::string Sha256;
  friend bool operator==(const UpdaterRequest&, const UpdaterRequest&) = default;
};

struct UpdaterCommandLine {
  // Exactly "--version", a four-part version, "--sha256", 64 lowercase hexadecimal digits.
  static std::optional<UpdaterRequest> TryParseOptions(std::span<const std::string> options);
  // "--version", the version, "--sha256", the hash. A hash that isn't 64 lower-case hex digits
  // is an `ArgumentException` "The SHA-256 is 64 lowercase hex digits." naming "request".
  static std::vector<std::string> FormatOptions(const UpdaterRequest& request);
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
