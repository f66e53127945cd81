#include "daemon/host/cli/daemon_command_line.h"

#include <cstdint>

#include "daemon/host/interop/failure.h"
#include "ipc/utf.h"

namespace trd::daemon::host::cli {

std::string_view LogName(ParsedCommand command) {
  switch (command) {
    case ParsedCommand::RunDaemon:
      return "RunDaemon";
    case ParsedCommand::Status:
      return "Status";
    case ParsedCommand::Enroll:
      return "Enroll";
    case ParsedCommand::SupportFile:
      return "SupportFile";
    case ParsedCommand::KeepInstaller:
      return "KeepInstaller";
    case ParsedCommand::Update:
      return "Update";
    case ParsedCommand::Uninstall:
      return "Uninstall";
    case ParsedCommand::EnrollWithAccessKey:
      return "EnrollWithAccessKey";
    case ParsedCommand::EnrollWithKeyInput:
      return "EnrollWithKeyInput";
    case ParsedCommand::EnrollReportingOutcome:
      return "EnrollReportingOutcome";
    case ParsedCommand::EnrollWithKeyInputReportingOutcome:
      return "EnrollWithKeyInputReportingOutcome";
    case ParsedCommand::AccessKeySet:
      return "AccessKeySet";
    case ParsedCommand::AccessKeySetWithInput:
      return "AccessKeySetWithInput";
    case ParsedCommand::AccessKeySetWithInputIfNone:
      return "AccessKeySetWithInputIfNone";
    case ParsedCommand::AccessKeyRemove:
      return "AccessKeyRemove";
    case ParsedCommand::AccessKeyRemoveConfirmed:
      return "AccessKeyRemoveConfirmed";
    case ParsedCommand::UninstallFollowingUpdate:
      return "UninstallFollowingUpdate";
    case ParsedCommand::UninstallResettingGrants:
      return "UninstallResettingGrants";
    case ParsedCommand::Usage:
      return "Usage";
  }
  return "Usage";
}

bool UpdaterCommandLine::IsSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<UpdaterRequest> UpdaterCommandLine::TryParseOptions(
    std::span<const std::string> options) {
  if (options.size() != 4) return std::nullopt;
  if (options[0] != "--version" || options[2] != "--sha256") return std::nullopt;
  std::optional<AgentVersion> version = AgentVersion::TryParse(options[1]);
  if (!version || !IsSha256(options[3])) return std::nullopt;
  return UpdaterRequest{*version, options[3]};
}

std::vector<std::string> UpdaterCommandLine::FormatOptions(const UpdaterRequest& request) {
  if (!IsSha256(request.Sha256)) {
    throw interop::ArgumentException("The SHA-256 is 64 lowercase hex digits.", "request");
  }
  return {"--version", request.Version.ToString(), "--sha256", request.Sha256};
}

bool DaemonCommandLine::IsPkgPath(std::string_view text) {
  // Well-formed UTF-8 without control characters, its length counted in UTF-16
  // units, as the rule's lengths are.
  if (!trd::ipc::IsValidUtf8(text)) return false;
  for (size_t i = 0; i < text.size();) {
    const trd::ipc::Utf8Char c = trd::ipc::DecodeUtf8At(text, i);
    if (trd::ipc::IsControl(c.code)) return false;
    i += c.length;
  }
  const size_t units = trd::ipc::Utf16Length(text);
  return units >= 2 && units <= 1023 && text[0] == '/';
}

ParsedCommand DaemonCommandLine::ParseCommand(std::span<const std::string> a) {
  using enum ParsedCommand;
  switch (a.size()) {
    case 0:
      return RunDaemon;
    case 1:
      if (a[0] == "status") return Status;
      if (a[0] == "enroll") return Enroll;
      if (a[0] == "support-file") return SupportFile;
      if (a[0] == "uninstall") return Uninstall;
      return Usage;
    case 2:
      if (a[0] == "enroll") {
        if (a[1] == "--access-key") return EnrollWithAccessKey;
        if (a[1] == "--access-key-input") return EnrollWithKeyInput;
        if (a[1] == "--report-outcome") return EnrollReportingOutcome;
      } else if (a[0] == "access-key") {
        if (a[1] == "set") return AccessKeySet;
        if (a[1] == "remove") return AccessKeyRemove;
      } else if (a[0] == "uninstall") {
        if (a[1] == "--follow-update") return UninstallFollowingUpdate;
        if (a[1] == "--reset-grants") return UninstallResettingGrants;
      }
      return Usage;
    case 3:
      if (a[0] == "enroll" && a[1] == "--access-key-input" && a[2] == "--report-outcome") {
        return EnrollWithKeyInputReportingOutcome;
      }
      if (a[0] == "access-key" && a[1] == "set" && a[2] == "--access-key-input") {
        return AccessKeySetWithInput;
      }
      if (a[0] == "access-key" && a[1] == "remove" && a[2] == "--confirmed") {
        return AccessKeyRemoveConfirmed;
      }
      return Usage;
    case 4:
      if (a[0] == "access-key" && a[1] == "set" && a[2] == "--access-key-input" &&
          a[3] == "--if-none") {
        return AccessKeySetWithInputIfNone;
      }
      return Usage;
    default:
      return Usage;
  }
}

ParseResult DaemonCommandLine::Parse(std::span<const std::string> args) {
  ParseResult result;
  if (args.size() == 2 && args[0] == "keep-installer" && IsPkgPath(args[1])) {
    result.command = ParsedCommand::KeepInstaller;
    result.package_path = args[1];
    return result;
  }
  if (args.size() == 2 && args[0] == "support-file" && IsPkgPath(args[1])) {
    result.command = ParsedCommand::SupportFile;
    result.support_folder = args[1];
    return result;
  }
  if (!args.empty() && args[0] == "update") {
    if (auto request = UpdaterCommandLine::TryParseOptions(args.subspan(1))) {
      result.command = ParsedCommand::Update;
      result.updater_request = std::move(request);
      return result;
    }
  }
  result.command = ParseCommand(args);
  return result;
}

}  // namespace trd::daemon::host::cli
