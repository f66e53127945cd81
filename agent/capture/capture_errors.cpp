#include "agent/capture/capture_errors.h"

#include <string>

namespace trd::agent::capture {

namespace {

class NamedCategory : public std::error_category {
 public:
  explicit NamedCategory(const char* name) : name_(name) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int code) const override {
    return std::string(name_) + " " + std::to_string(code);
  }

 private:
  const char* name_;
};

}  // namespace

const std::error_category& ScreenStreamErrorCategory() {
  static const NamedCategory category("ScreenStreamError");
  return category;
}
const std::error_category& ScreenCaptureErrorCategory() {
  static const NamedCategory category("ScreenCaptureError");
  return category;
}
const std::error_category& CaptureGateErrorCategory() {
  static const NamedCategory category("CaptureGateError");
  return category;
}
const std::error_category& PlatformStreamErrorCategory() {
  static const NamedCategory category(platform::screen::kStreamErrorDomain);
  return category;
}

std::error_code make_error_code(ScreenStreamError e) {
  return {static_cast<int>(e), ScreenStreamErrorCategory()};
}
std::error_code make_error_code(ScreenCaptureError e) {
  return {static_cast<int>(e), ScreenCaptureErrorCategory()};
}
std::error_code make_error_code(CaptureGateError e) {
  return {static_cast<int>(e), CaptureGateErrorCategory()};
}

std::error_code FromPlatform(const platform::screen::SystemError& error) {
  return {error.code, PlatformStreamErrorCategory()};
}

}  // namespace trd::agent::capture
