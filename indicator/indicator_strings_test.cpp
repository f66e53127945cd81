#include "indicator/indicator_strings.h"

#include <gtest/gtest.h>

#include <map>

namespace trd::indicator {
namespace {

TEST(IndicatorStrings, EnglishTexts) {
  const IndicatorStrings en = IndicatorStrings::english();
  EXPECT_EQ(en.language(), "en");
  EXPECT_EQ(en.pillStop(), "Stop");
  EXPECT_EQ(en.pillViewerControlling("Ann"), "Ann is controlling your computer");
  EXPECT_EQ(en.pillViewerViewing("Ann"), "Ann is viewing your screen");
  EXPECT_EQ(en.pillViewerViewing(""), " is viewing your screen");
  // A name is an argument, never a template.
  EXPECT_EQ(en.pillViewerViewing("{name} {0}"), "{name} {0} is viewing your screen");
  EXPECT_EQ(en.pillMore(2), "and 2 more");
  EXPECT_EQ(en.unnamedViewer(), "Someone");
  const std::pair<int64_t, const char*> hints[] = {
      {1, "Stop this session and block new connections for 1 minute."},
      {-1, "Stop this session and block new connections for -1 minute."},
      {0, "Stop this session and block new connections for 0 minutes."},
      {5, "Stop this session and block new connections for 5 minutes."},
      {-2, "Stop this session and block new connections for -2 minutes."},
      {12345, "Stop this session and block new connections for 12345 minutes."},
  };
  for (const auto& [minutes, text] : hints) EXPECT_EQ(en.pillStopHint(minutes), text) << minutes;
}

TEST(IndicatorStrings, IndexMatchesTheFirstTagThatNamesALanguage) {
  const std::vector<std::string> codes = {"en", "de", "zh-Hant", "pt-BR"};
  struct Case {
    std::vector<std::string> preferred;
    size_t index;
  };
  const Case cases[] = {
      {{}, 0},
      {{"fr", "ja"}, 0},
      {{"de"}, 1},
      {{"DE_at"}, 1},             // lower-cased, "_" read as "-", then cut
      {{"zh-Hant-TW"}, 2},        // zh-hant-tw, then zh-hant
      {{"zh-Hans-CN", "de"}, 1},  // zh-hans and zh match nothing
      {{"pt_BR.UTF-8"}, 0},       // a codeset is no subtag
      {{"pt-BR-x-y"}, 3},
      {{"fr", "de", "en"}, 1},  // the first tag that matches wins
      {{"de", "en"}, 1},        // even over a code earlier in the list
      {{"-"}, 0},
      {{""}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IndicatorStrings::index(c.preferred, codes), c.index)
        << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
  EXPECT_EQ(IndicatorStrings::languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(IndicatorStrings::matching({"de", "fr"}), IndicatorStrings::english());
  EXPECT_EQ(IndicatorStrings::matching({"en_GB"}).language(), "en");
}

TEST(IndicatorStrings, PreferredLanguagesComeFromTheLocaleVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
      {{{"LANGUAGE", "fr_CA:fr::en"}, {"LANG", "de_DE.UTF-8@euro"}},
       {"fr_CA", "fr", "en", "de_DE"}},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "pt_BR"}, {"LANG", "POSIX"}}, {"pt_BR"}},
      {{{"LC_ALL", "sr_RS@latin"}, {"LANG", "C.UTF-8"}}, {"sr_RS"}},
  };
  for (const Case& c : cases) {
    const auto tags =
        IndicatorStrings::preferredLanguages([&](const char* name) -> std::optional<std::string> {
          const auto it = c.environment.find(name);
          if (it == c.environment.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(tags, c.tags);
  }
}

}  // namespace
}  // namespace trd::indicator
