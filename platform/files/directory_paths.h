// Paths that reach into a directory held open, for the calls that take a path and no directory
// descriptor (binding a Unix socket is one).
#pragma once

#include <string>
#include <string_view>

namespace trd::platform::files {

// A path to the entry `name` of the directory open on `directory_fd`. It is resolved through the
// descriptor, so a directory moved or replaced under its old path can't redirect the call.
std::string PathThroughDirectory(int directory_fd, std::string_view name);

}  // namespace trd::platform::files
