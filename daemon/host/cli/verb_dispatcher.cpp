#include "daemon/host/cli/verb_dispatcher.h"

#include <unistd.h>

#include "daemon/host/cli/usage.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/standard_error.h"

namespace trd::daemon::host::cli {

namespace {

// Standard output or error that can't be written (a full disk, a reader that went away) ends
// nothing: what the verb did stays done and it ends with its own code, so a write failure is
// dropped here rather than ending the process.
class VerbWriter final : public TextWriter {
 public:
  explicit VerbWriter(int fd) : writer_(fd) {}
  void Write(std::string_view text) override {
    try {
      writer_.Write(text);
    } catch (const interop::IoException&) {
    }
  }

 private:
  StandardErrorWriter writer_;
};

int NotAvailable(VerbContext& context, std::string_view verb) {
  WriteLine(context.error, "The " + std::string(verb) + " verb isn't available in this build yet.");
  return CliExit::kFailed;
}

}  // namespace

int VerbDispatcher::Run(const ParseResult& parsed, const ExternalVerbs& verbs) {
  VerbWriter output(1);
  VerbWriter error(2);
  CliRuntime runtime;
  DaemonCommands commands(runtime, CommandEnvironment::System());
  VerbContext context{output, error, commands};
  return Run(parsed, verbs, context, [] { return ::geteuid() == 0; });
}

int VerbDispatcher::Run(const ParseResult& parsed, const ExternalVerbs& verbs, VerbContext& context,
                        const std::function<bool()>& is_root) {
  DaemonCommands& commands = context.commands;
  switch (parsed.command) {
    case ParsedCommand::Status: {
      base::CancellationSource limit(DaemonCommands::kStatusLimit);
      return commands.Status(context.output, context.error, limit.Token());
    }
    case ParsedCommand::Enroll:
    case ParsedCommand::EnrollWithAccessKey:
      return commands.Enroll(parsed.command == ParsedCommand::EnrollWithAccessKey, context.output,
                             context.error);
    case ParsedCommand::EnrollWithKeyInput:
      return commands.EnrollWithKeyInput(context.output, context.error);
    case ParsedCommand::EnrollReportingOutcome:
    case ParsedCommand::EnrollWithKeyInputReportingOutcome:
      return commands.EnrollReportingOutcome(
          parsed.command == ParsedCommand::EnrollWithKeyInputReportingOutcome, context.output,
          context.error);
    case ParsedCommand::AccessKeySet:
    case ParsedCommand::AccessKeyRemove:
      return commands.AccessKey(parsed.command == ParsedCommand::AccessKeyRemove, context.output,
                                context.error);
    case ParsedCommand::AccessKeySetWithInput:
    case ParsedCommand::AccessKeySetWithInputIfNone:
      return commands.AccessKeyWithInput(
          parsed.command == ParsedCommand::AccessKeySetWithInputIfNone, context.output,
          context.error);
    case ParsedCommand::AccessKeyRemoveConfirmed:
      return commands.AccessKeyRemoveConfirmed(context.output, context.error);
    case ParsedCommand::KeepInstaller:
      return KeepInstaller(parsed.package_path, verbs, context, is_root);
    case ParsedCommand::Update:
      if (!verbs.Update || !parsed.updater_request) return NotAvailable(context, "update");
      return verbs.Update(context, *parsed.updater_request);
    case ParsedCommand::SupportFile: {
      if (!verbs.SupportFile) return NotAvailable(context, "support-file");
      base::CancellationSource limit(kSupportFileLimit);
      std::optional<std::string> folder;
      if (!parsed.support_folder.empty()) folder = parsed.support_folder;
      return verbs.SupportFile(context, folder, limit.Token());
    }
    case ParsedCommand::Uninstall:
    case ParsedCommand::UninstallFollowingUpdate:
    case ParsedCommand::UninstallResettingGrants:
      if (!is_root()) {
        WriteLine(context.error, "Run this with sudo.");
        return CliExit::kNotRoot;
      }
      if (!verbs.Uninstall) return NotAvailable(context, "uninstall");
      return verbs.Uninstall(context, parsed.command == ParsedCommand::UninstallFollowingUpdate,
                             parsed.command == ParsedCommand::UninstallResettingGrants);
    case ParsedCommand::RunDaemon:
    case ParsedCommand::Usage:
      break;
  }
  context.error.Write(kUsageText);
  return CliExit::kUsage;
}

int VerbDispatcher::KeepInstaller(const std::string& package_path, const ExternalVerbs& verbs,
                                  VerbContext& context, const std::function<bool()>& is_root,
                                  const std::string& directory_path) {
  if (!is_root()) {
    WriteLine(context.error, "keep-installer runs as root: the pkg's postinstall runs it.");
    return CliExit::kNotRoot;
  }
  if (!verbs.KeepInstalled) return NotAvailable(context, "keep-installer");
  try {
    std::shared_ptr<SocketDirectory> directory = SocketDirectory::Open(directory_path, 0);
    verbs.KeepInstalled(directory, package_path);
  } catch (const interop::IoException& e) {
    WriteLine(context.error, package_path + " wasn't kept to roll back to: " + e.what());
    return CliExit::kFailed;
  } catch (const interop::AccessDeniedException& e) {
    WriteLine(context.error, package_path + " wasn't kept to roll back to: " + e.what());
    return CliExit::kFailed;
  } catch (const interop::ArgumentException& e) {
    WriteLine(context.error, package_path + " wasn't kept to roll back to: " + e.what());
    return CliExit::kFailed;
  }
  WriteLine(context.output, "Kept " + package_path +
                                " as the installed version's pkg, for an update to roll back to.");
  return CliExit::kDone;
}

}  // namespace trd::daemon::host::cli
