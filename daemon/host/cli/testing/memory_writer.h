// A text writer for tests: keeps everything written, readable from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "daemon/host/logging/logger.h"

namespace trd::daemon::host::cli::testing {

class MemoryWriter final : public logging::TextWriter {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ += text;
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace trd::daemon::host::cli::testing
