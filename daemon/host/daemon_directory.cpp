#include "daemon/host/daemon_directory.h"

#include <cctype>

namespace trd::daemon::host {

std::unique_ptr<DaemonDirectory> DaemonDirectory::Open(logging::TextWriter& error) {
  return Open(error, std::string(SocketDirectory::kDefaultPath), 0);
}

std::unique_ptr<DaemonDirectory> DaemonDirectory::Open(logging::TextWriter& error,
                                                       const std::string& path, uint32_t owner) {
  auto write_line = [&](const std::string& line) {
    try {
      error.Write(line + "\n");
    } catch (...) {
    }
  };
  std::shared_ptr<SocketDirectory> directory;
  try {
    directory = SocketDirectory::Open(path, owner);
  } catch (const interop::IoException& e) {
    write_line(std::string("The daemon's directory can't be made its own: ") + e.what());
    return nullptr;
  }
  std::optional<interop::FileDescriptor> lock;
  try {
    lock = directory->TryLock();
  } catch (const interop::IoException& e) {
    write_line(std::string("The daemon's lock can't be taken: ") + e.what());
    return nullptr;
  }
  if (!lock) {
    write_line("Another daemon is running.");
    return nullptr;
  }
  return std::unique_ptr<DaemonDirectory>(
      new DaemonDirectory(std::move(*lock), std::move(directory)));
}

DaemonDirectory::~DaemonDirectory() {
  lock_.Reset();
  directory_.reset();
}

namespace {

std::string_view LastName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool EndsWithAppIgnoringCase(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  return tail[0] == '.' && std::tolower(tail[1]) == 'a' && std::tolower(tail[2]) == 'p' &&
         std::tolower(tail[3]) == 'p';
}

constexpr std::string_view kHelperInBundle =
    "Tovan Remote Desktop.app/Contents/MacOS/TovanRemoteDesktopHelper";

}  // namespace

InstallLayout InstallLayout::Of(std::string folder) {
  if (folder.empty()) throw interop::ArgumentException("daemonDirectory");
  if (folder[0] != '/') {
    throw interop::ArgumentException("The daemon's directory is a full path.", "daemonDirectory");
  }
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string_view macos = folder;
  std::string_view contents = Parent(macos);
  std::string_view bundle = Parent(contents);
  bool in_bundle = LastName(macos) == "MacOS" && LastName(contents) == "Contents" &&
                   LastName(bundle).size() > 4 && EndsWithAppIgnoringCase(bundle);
  if (in_bundle) {
    std::string c(contents);
    return InstallLayout{c, "Helpers/" + std::string(kHelperInBundle), c + "/Frameworks"};
  }
  return InstallLayout{folder, std::string(kHelperInBundle), folder};
}

}  // namespace trd::daemon::host
