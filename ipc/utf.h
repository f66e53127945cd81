#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trd::ipc {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text);
// The UTF-16 code units of valid UTF-8 text.
size_t Utf16Length(std::string_view utf8);
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// One character of UTF-8 text at `offset`: its code point and byte length. A byte that starts
// no valid sequence there is U+FFFD of length 1.
struct Utf8Char {
  char32_t code;
  size_t length;
};
Utf8Char DecodeUtf8At(std::string_view text, size_t offset);
// The longest prefix of `text` within `units` UTF-16 code units, never ending inside a
// surrogate pair; each byte that isn't UTF-8 counts as one unit.
std::string_view CutToUtf16Units(std::string_view text, size_t units);
// The UTF-8 size of the text with every byte that isn't UTF-8 replaced by U+FFFD (3 bytes).
size_t Utf8SizeReplacing(std::string_view text);

}  // namespace trd::ipc
