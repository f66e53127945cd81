#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trd::daemon::sessions {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text);
// The UTF-16 code units of valid UTF-8 text.
size_t Utf16Length(std::string_view utf8);
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

}  // namespace trd::daemon::sessions
