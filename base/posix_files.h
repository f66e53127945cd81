// Small POSIX helpers shared by the programs.
#pragma once

#include <cstddef>
#include <string>

namespace trd::base {

// Appends what `fd` holds to `text` until the end of the file, or until `text` holds more than
// `limit` bytes, retrying reads that a signal interrupted. Returns 0, or the errno of the read
// that failed. Callers tell a file over the limit by `text.size() > limit`.
int ReadUpTo(int fd, std::size_t limit, std::string& text);

}  // namespace trd::base
