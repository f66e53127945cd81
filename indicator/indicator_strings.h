// Every text the pill shows, in each language the indicator speaks, and the
// choice of language from the user's preferred languages, made once per
// process. Log lines are not localised and are not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trd::indicator {

class IndicatorStrings {
 public:
  // The language codes this build speaks, in order; a language's position in
  // this list is what `index` returns.
  static const std::vector<std::string>& languages();
  static IndicatorStrings english();
  // The strings of this process: `matching` the user's preferred languages,
  // chosen on first use and never changed.
  static const IndicatorStrings& current();
  // The strings of the first preferred tag that matches a language; English
  // when none does.
  static IndicatorStrings matching(const std::vector<std::string>& preferred);
  // The position in `among` of the code the first matching preferred tag
  // names; 0 when no tag matches. A tag is lower-cased, "_" becomes "-", and it
  // is tried whole, then cut before its last "-", until it matches or runs out.
  static size_t index(const std::vector<std::string>& preferred,
                      const std::vector<std::string>& among);

  // The user's preferred languages: the entries of LANGUAGE (separated by
  // ":"), then the locales of LC_ALL, LC_MESSAGES and LANG, each without its
  // codeset and modifier; "C" and "POSIX" name no language. `variable` reads
  // the environment.
  static std::vector<std::string> preferredLanguages(
      const std::function<std::optional<std::string>(const char*)>& variable);

  std::string_view language() const;

  std::string pillStop() const;
  std::string pillStopHint(int64_t minutes) const;
  std::string pillViewerControlling(std::string_view name) const;
  std::string pillViewerViewing(std::string_view name) const;
  // Where the name starts, in bytes, in the text of pillViewerControlling (`controlling`) or
  // pillViewerViewing: the rest of the line is the language's own words around it.
  size_t pillViewerNameAt(bool controlling) const;
  std::string pillMore(int64_t count) const;
  std::string unnamedViewer() const;

  friend bool operator==(const IndicatorStrings&, const IndicatorStrings&) = default;

 private:
  explicit IndicatorStrings(size_t position) : position_(position) {}
  size_t position_;
};

}  // namespace trd::indicator
