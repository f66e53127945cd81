#pragma once

// The error domains of capture, as std::error_code categories whose names are
// the domains that log lines show.

#include <system_error>

#include "platform/screen/screen_capture.h"

namespace trd::agent::capture {

// Errors of the display stream.
enum class ScreenStreamError { noShareableContent = 1, noMainDisplay = 2, stoppedByUser = 3 };
// Errors of the screen-capture frame source.
enum class ScreenCaptureError {
  unusableDisplaySize = 1,
  stoppedWhileStarting = 2,
  displayReadTimedOut = 3
};
// Errors of the capture gate.
enum class CaptureGateError { startTimedOut = 1 };

const std::error_category& ScreenStreamErrorCategory();
const std::error_category& ScreenCaptureErrorCategory();
const std::error_category& CaptureGateErrorCategory();
// Errors the platform's display stream facility reports (its domain).
const std::error_category& PlatformStreamErrorCategory();

std::error_code make_error_code(ScreenStreamError e);
std::error_code make_error_code(ScreenCaptureError e);
std::error_code make_error_code(CaptureGateError e);

// The facility's error as a code of its domain.
std::error_code FromPlatform(const platform::screen::SystemError& error);

}  // namespace trd::agent::capture

template <>
struct std::is_error_code_enum<trd::agent::capture::ScreenStreamError> : std::true_type {};
template <>
struct std::is_error_code_enum<trd::agent::capture::ScreenCaptureError> : std::true_type {};
template <>
struct std::is_error_code_enum<trd::agent::capture::CaptureGateError> : std::true_type {};
