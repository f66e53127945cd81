// What the indicator's request for a support file gives: the file's name, as the person is to
// save it, and the sealed bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trd::daemon::support {

struct SupportFileMade {
  std::string FileName;
  std::vector<uint8_t> Content;
};

}  // namespace trd::daemon::support
