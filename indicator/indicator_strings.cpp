#include "indicator/indicator_strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace trd::indicator {

namespace {

// One language's texts. Placeholders are named; the arguments fill them, so a
// viewer's name is never read as a template.
struct Texts {
  std::string_view code;
  std::string_view stop;
  std::string_view stopHintOne;    // {minutes} for 1 and -1
  std::string_view stopHintOther;  // {minutes} for every other count
  std::string_view controlling;    // {name}
  std::string_view viewing;        // {name}
  std::string_view more;           // {count}
  std::string_view unnamed;
};

constexpr std::array<Texts, 1> kTable = {{
    {"en", "Stop", "Stop this session and block new connections for {minutes} minute.",
     "Stop this session and block new connections for {minutes} minutes.",
     "{name} is controlling your computer", "{name} is viewing your screen", "and {count} more",
     "Someone"},
}};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

template <class... Args>
std::string Fill(std::string_view pattern, const Args&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

}  // namespace

const std::vector<std::string>& IndicatorStrings::languages() {
  static const std::vector<std::string>* const codes = [] {
    auto* list = new std::vector<std::string>();
    for (const Texts& t : kTable) list->emplace_back(t.code);
    return list;
  }();
  return *codes;
}

IndicatorStrings IndicatorStrings::english() { return IndicatorStrings(0); }

const IndicatorStrings& IndicatorStrings::current() {
  static const IndicatorStrings strings =
      matching(preferredLanguages([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
      }));
  return strings;
}

IndicatorStrings IndicatorStrings::matching(const std::vector<std::string>& preferred) {
  return IndicatorStrings(index(preferred, languages()));
}

size_t IndicatorStrings::index(const std::vector<std::string>& preferred,
                               const std::vector<std::string>& among) {
  std::vector<std::string> codes;
  codes.reserve(among.size());
  for (const std::string& code : among) codes.push_back(Lower(code));
  for (const std::string& tag : preferred) {
    std::string candidate = Lower(tag);
    std::replace(candidate.begin(), candidate.end(), '_', '-');
    while (!candidate.empty()) {
      const auto found = std::find(codes.begin(), codes.end(), candidate);
      if (found != codes.end()) return static_cast<size_t>(found - codes.begin());
      const size_t dash = candidate.rfind('-');
      if (dash == std::string::npos) break;
      candidate.resize(dash);
    }
  }
  return 0;
}

std::vector<std::string> IndicatorStrings::preferredLanguages(
    const std::function<std::optional<std::string>(const char*)>& variable) {
  std::vector<std::string> tags;
  auto add = [&tags](std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return;
    tags.emplace_back(locale);
  };
  if (const auto list = variable("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const auto value = variable(name)) add(*value);
  }
  return tags;
}

std::string_view IndicatorStrings::language() const { return kTable[position_].code; }

std::string IndicatorStrings::pillStop() const { return std::string(kTable[position_].stop); }

std::string IndicatorStrings::pillStopHint(int64_t minutes) const {
  const Texts& t = kTable[position_];
  return Fill(minutes == 1 || minutes == -1 ? t.stopHintOne : t.stopHintOther,
              fmt::arg("minutes", minutes));
}

std::string IndicatorStrings::pillViewerControlling(std::string_view name) const {
  return Fill(kTable[position_].controlling, fmt::arg("name", name));
}

std::string IndicatorStrings::pillViewerViewing(std::string_view name) const {
  return Fill(kTable[position_].viewing, fmt::arg("name", name));
}

size_t IndicatorStrings::pillViewerNameAt(bool controlling) const {
  const Texts& t = kTable[position_];
  // Nothing is filled in before the name: the text before it is the pattern's own.
  return (controlling ? t.controlling : t.viewing).find("{name}");
}

std::string IndicatorStrings::pillMore(int64_t count) const {
  return Fill(kTable[position_].more, fmt::arg("count", count));
}

std::string IndicatorStrings::unnamedViewer() const {
  return std::string(kTable[position_].unnamed);
}

}  // namespace trd::indicator
