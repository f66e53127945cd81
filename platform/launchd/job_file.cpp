#include "platform/launchd/job_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/posix_files.h"
#include "platform/packages/property_list.h"

namespace trd::platform::launchd {

namespace {

using packages::PropertyList;

std::nullopt_t Fail(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return std::nullopt;
}

}  // namespace

std::optional<JobFile> JobFile::Parse(const std::string& document, const std::string& label,
                                      std::string* why) {
  const std::optional<std::string> named = PropertyList::RawValue(document, "Label");
  if (!named) return Fail(why, "it names no label");
  if (*named != label) return Fail(why, "it is the job \"" + *named + "\", not \"" + label + "\"");
  std::optional<std::vector<std::string>> arguments =
      PropertyList::StringArray(document, "ProgramArguments");
  if (!arguments || arguments->empty()) return Fail(why, "it names no program arguments");
  if ((*arguments)[0].empty() || (*arguments)[0][0] != '/') {
    return Fail(why, "its program isn't named by an absolute path");
  }
  JobFile job;
  job.label = *named;
  job.arguments = std::move(*arguments);
  if (std::optional<std::string> standard_error =
          PropertyList::RawValue(document, "StandardErrorPath")) {
    if (standard_error->empty() || (*standard_error)[0] != '/') {
      return Fail(why, "its standard error isn't named by an absolute path");
    }
    job.standard_error = *standard_error;
  }
  return job;
}

std::optional<JobFile> JobFile::Read(const std::string& path, const std::string& label,
                                     std::string* why) {
  base::UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return Fail(why, path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(why, path + ": not a plain file");
  }
  // A job runs as root: only root may have written what it runs.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return Fail(why, path + ": not root's, or others may write it");
  }
  std::string document;
  if (base::ReadUpTo(file.Get(), PropertyList::kMaxBytes, document) != 0 ||
      document.size() > PropertyList::kMaxBytes) {
    return Fail(why, path + ": can't be read whole");
  }
  std::string reason;
  std::optional<JobFile> job = Parse(document, label, &reason);
  if (!job) return Fail(why, path + ": " + reason);
  return job;
}

}  // namespace trd::platform::launchd
