#include "platform/files/directory_paths.h"

namespace trd::platform::files {

std::string PathThroughDirectory(int directory_fd, std::string_view name) {
  std::string path = "/proc/self/fd/" + std::to_string(directory_fd) + "/";
  path += name;
  return path;
}

}  // namespace trd::platform::files
