// A job file of the service manager: the property list that names a job's label, the program
// with its arguments, and where its standard error goes. The service manager's stand-in reads
// the jobs an install put in /Library/LaunchDaemons and /Library/LaunchAgents from these.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trd::platform::launchd {

struct JobFile {
  std::string label;
  std::vector<std::string> arguments;  // the program's absolute path first
  std::string standard_error;          // empty: none named

  // Reads the job file at `path`, which must be a file of root's that nobody else may write,
  // name `label` and give a program by its absolute path. None, with the reason in `why`
  // ("<path>: <reason>"), otherwise.
  static std::optional<JobFile> Read(const std::string& path, const std::string& label,
                                     std::string* why);
  // The same checks of a document already read (the ownership check aside).
  static std::optional<JobFile> Parse(const std::string& document, const std::string& label,
                                      std::string* why);
};

}  // namespace trd::platform::launchd
