// UTF-8 and UTF-16 helpers for the texts the programs exchange and log. Every
// text-length rule (text input, clipboard parts, the agent log's cut, names and
// audit texts, paths) counts UTF-16 code units through these, so they all agree.
//
// Bytes that are not well-formed UTF-8 read as U+FFFD, one for each maximal
// ill-formed subsequence (the longest start of a well-formed sequence, else one
// byte), as Unicode recommends. A text is measured as it reads: each
// replacement counts one UTF-16 code unit and three UTF-8 bytes, so ill-formed
// bytes never make a text look shorter than what a reader of it gets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trd::ipc {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character of UTF-8 text at `offset`: its scalar and its byte length. An
// ill-formed sequence is U+FFFD over its maximal ill-formed subsequence (1 to 3
// bytes), with `wellFormed` false.
struct Utf8Char {
  char32_t code;
  size_t length;
  bool wellFormed = true;
};
Utf8Char DecodeUtf8At(std::string_view text, size_t offset);
// Appends the UTF-8 form of a scalar (not a surrogate, at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t scalar);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text);
// The UTF-16 code units of the text as it reads: 2 for a scalar above U+FFFF,
// 1 for every other scalar and for every replacement.
size_t Utf16Length(std::string_view utf8);
// The text in UTF-16, ill-formed bytes replaced.
std::u16string ToUtf16(std::string_view utf8);
// The text in UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view utf16);
// The longest prefix of `text` of whole characters within `units` UTF-16 code
// units, so never one that ends inside a surrogate pair.
std::string_view CutToUtf16Units(std::string_view text, size_t units);
// The UTF-8 size of the text as it reads, every replacement counted as the
// 3 bytes of U+FFFD.
size_t Utf8SizeReplacing(std::string_view text);

// Appends `text` as a JSON string that holds only printable ASCII: every other character, and
// the characters that mean something to HTML and scripts (" & ' + < > `), as \u escapes
// (upper-case hex, a pair for a scalar above U+FFFF), the usual short escapes for backslash
// and \b \f \n \r \t, ill-formed bytes as U+FFFD. A reader that pastes it into a page or a
// script can't be tricked by it.
void AppendConservativeJsonString(std::string& out, std::string_view text);

// General category Cc: the C0 controls, DEL and the C1 controls.
constexpr bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace trd::ipc
