#include "ipc/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trd::ipc {
namespace {

// Every length rule reads a text the way ToUtf16 does, so each ill-formed
// subsequence is one U+FFFD: one UTF-16 unit, three UTF-8 bytes.
TEST(UtfTest, IllFormedBytesReadAsOneReplacementPerMaximalSubsequence) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> lengths;  // byte length of each character DecodeUtf8At finds
    size_t units;
    size_t utf8_size;
    bool valid;
  } cases[] = {
      {"ASCII, two and four bytes", "h\xC3\xA9\xF0\x9F\x98\x80", {1, 2, 4}, 4, 7, true},
      {"a U+FFFD that was written", "\xEF\xBF\xBD", {3}, 1, 3, true},
      {"lone continuation byte", "\x80", {1}, 1, 3, false},
      {"byte that starts nothing", "\xFF", {1}, 1, 3, false},
      {"overlong two-byte form", "\xC0\xAF", {1, 1}, 2, 6, false},
      {"overlong three-byte form", "\xE0\x80\x80", {1, 1, 1}, 3, 9, false},
      {"encoded surrogate", "\xED\xA0\x80", {1, 1, 1}, 3, 9, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {1, 1, 1, 1}, 4, 12, false},
      {"four-byte form cut at the end", "\xF0\x9F\x98", {3}, 1, 3, false},
      {"three-byte form cut by ASCII",
       "\xE2\x82"
       "a",
       {2, 1},
       2,
       4,
       false},
  };
  for (const Case& c : cases) {
    std::vector<size_t> lengths;
    for (size_t i = 0; i < c.text.size();) {
      const Utf8Char ch = DecodeUtf8At(c.text, i);
      EXPECT_EQ(ch.wellFormed, ch.code != kReplacementCharacter || c.valid) << c.name;
      lengths.push_back(ch.length);
      i += ch.length;
    }
    EXPECT_EQ(lengths, c.lengths) << c.name;
    EXPECT_EQ(Utf16Length(c.text), c.units) << c.name;
    EXPECT_EQ(ToUtf16(c.text).size(), c.units) << c.name;
    EXPECT_EQ(Utf8SizeReplacing(c.text), c.utf8_size) << c.name;
    EXPECT_EQ(ToUtf8(ToUtf16(c.text)).size(), c.utf8_size) << c.name;
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
  }
}

TEST(UtfTest, CutsKeepWholeCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    size_t units;
    std::string kept;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"ab" + emoji + "c", 3, "ab"},  // the pair is not split
      {"ab" + emoji + "c", 4, "ab" + emoji},
      {"\xF0\x9F\x98"
       "abc",
       2,
       "\xF0\x9F\x98"
       "a"},  // the cut-off form is one unit, kept whole
  };
  for (const Case& c : cases) EXPECT_EQ(CutToUtf16Units(c.text, c.units), c.kept) << c.text;
}

TEST(UtfTest, Utf16RoundTripsAndUnpairedSurrogatesBecomeReplacements) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(ToUtf16(text), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(ToUtf8(ToUtf16(text)), text);
  EXPECT_EQ(ToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00)),
            "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

}  // namespace
}  // namespace trd::ipc
