#include "indicator/grapheme_clusters.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace trd::indicator {

namespace {

// Walks the cluster boundaries of `text`; calls `at` with each boundary after
// the start (UTF-16 offsets) until it returns false.
template <class At>
void Boundaries(const icu::UnicodeString& text, At at) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // Without break rules every code point counts as one character.
    for (int32_t i = 0; i < text.length();) {
      i = text.moveIndex32(i, 1);
      if (!at(i)) return;
    }
    return;
  }
  it->setText(text);
  it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    if (!at(end)) return;
  }
}

}  // namespace

int64_t GraphemeClusterCount(std::string_view utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  int64_t count = 0;
  Boundaries(text, [&count](int32_t) {
    ++count;
    return true;
  });
  return count;
}

std::string FirstGraphemeClusters(std::string_view utf8, int64_t count) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  int32_t cut = 0;
  int64_t taken = 0;
  if (count > 0) {
    Boundaries(text, [&](int32_t end) {
      cut = end;
      return ++taken < count;
    });
  }
  std::string out;
  text.tempSubString(0, cut).toUTF8String(out);
  return out;
}

}  // namespace trd::indicator
