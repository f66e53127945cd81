#include "base/json/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace trd::base::json {
namespace {

struct DocumentCase {
  std::string text;
  bool reads;
};

class StrictJsonDocuments : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(StrictJsonDocuments, ReadOrRefuse) {
  const DocumentCase& c = GetParam();
  EXPECT_EQ(ParseStrictJson(c.text, StrictJsonOptions{}).has_value(), c.reads) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictJsonDocuments,
    ::testing::Values(
        DocumentCase{R"({"a":1})", true}, DocumentCase{" \t\r\n{}\n ", true},
        DocumentCase{"[]", true}, DocumentCase{"\"text\"", true}, DocumentCase{"", false},
        DocumentCase{"   ", false}, DocumentCase{R"({"a":1} {})", false},
        DocumentCase{R"({"a":1}x)", false}, DocumentCase{R"({"a":1,})", false},
        DocumentCase{"[1,]", false}, DocumentCase{R"({"a":1 /* c */})", false},
        DocumentCase{"{\"a\":1}// c", false}, DocumentCase{R"({"a":1,"a":2})", false},
        DocumentCase{R"({"a":{"b":1},"b":{"b":2}})", true},
        DocumentCase{R"({"a":"\ud800"})", false}, DocumentCase{R"({"a":"\ud83d\ude00"})", true},
        DocumentCase{"{\"a\":\"\xff\"}", false}, DocumentCase{"{\"a\":\"\xc3\xa9\"}", true},
        DocumentCase{"[[[[[[[[1]]]]]]]]", true}, DocumentCase{"[[[[[[[[[1]]]]]]]]]", false},
        DocumentCase{"01", false}, DocumentCase{"NaN", false}, DocumentCase{"'a'", false}));

TEST(StrictJson, DuplicateNamesPastTheLinearCheckAreFound) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string twice = text + "\"k3\":0}";
  text += "\"last\":0}";
  EXPECT_TRUE(ParseStrictJson(text, {}).has_value());
  EXPECT_FALSE(ParseStrictJson(twice, {}).has_value());
}

TEST(StrictJson, KeptDuplicatesAreCountedAndTheLastIsFound) {
  StrictJsonOptions keep;
  keep.refuse_duplicate_names = false;
  auto doc = ParseStrictJson(R"({"a":1,"b":true,"a":2})", keep);
  ASSERT_TRUE(doc && doc->IsObject());
  EXPECT_EQ(doc->Count("a"), 2u);
  EXPECT_EQ(doc->Find("a")->Int64(), 2);
  ASSERT_EQ(doc->Members().size(), 3u);
  EXPECT_EQ(doc->Members()[1].name, "b");
  EXPECT_EQ(doc->Find("b")->Bool(), true);
  EXPECT_EQ(doc->Find("c"), nullptr);
}

TEST(StrictJson, DepthFollowsTheOption) {
  StrictJsonOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(ParseStrictJson(R"({"a":{"b":1}})", shallow).has_value());
  EXPECT_FALSE(ParseStrictJson(R"({"a":{"b":[1]}})", shallow).has_value());
}

TEST(StrictJson, NumbersKeepTheirText) {
  auto doc = ParseStrictJson(
      R"([3, 3.0, 3e0, -7, 18446744073709551615, 18446744073709551616, -0, 9223372036854775808])",
      {});
  ASSERT_TRUE(doc && doc->IsArray());
  auto items = doc->Items();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].NumberText(), "3");
  EXPECT_EQ(items[0].Int64(), 3);
  EXPECT_EQ(items[0].UInt64(), 3u);
  EXPECT_EQ(items[1].NumberText(), "3.0");
  EXPECT_EQ(items[1].Int64(), std::nullopt);
  EXPECT_EQ(items[1].Double(), 3.0);
  EXPECT_EQ(items[2].NumberText(), "3e0");
  EXPECT_EQ(items[2].Int64(), std::nullopt);
  EXPECT_EQ(items[3].Int64(), -7);
  EXPECT_EQ(items[3].UInt64(), std::nullopt);
  EXPECT_EQ(items[4].UInt64(), UINT64_MAX);
  EXPECT_EQ(items[4].Int64(), std::nullopt);
  EXPECT_EQ(items[5].UInt64(), std::nullopt);
  EXPECT_EQ(items[6].Int64(), 0);
  EXPECT_EQ(items[7].Int64(), std::nullopt);
}

TEST(StrictJson, StringsAreDecodedAndKindsAreKept) {
  auto doc = ParseStrictJson(R"({"s":"a\"\\\/\u00e9\n","n":null,"t":true,"f":false})", {});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("s")->String(), "a\"\\/\xc3\xa9\n");
  EXPECT_TRUE(doc->Find("n")->IsNull());
  EXPECT_EQ(doc->Find("n")->String(), std::nullopt);
  EXPECT_EQ(doc->Find("t")->Bool(), true);
  EXPECT_EQ(doc->Find("f")->Bool(), false);
  EXPECT_EQ(doc->Find("t")->String(), std::nullopt);
  EXPECT_EQ(doc->Find("s")->Bool(), std::nullopt);
}

TEST(StrictJson, WrittenStringsReadBack) {
  const std::string texts[] = {"",
                               "plain",
                               "quote\" back\\ slash",
                               std::string("nul\0x", 5),
                               "\x01\x1f\b\f\n\r\t",
                               "\xc3\xa9\xf0\x9f\x98\x80"};
  for (const std::string& t : texts) {
    std::string doc;
    AppendJsonString(doc, t);
    auto read = ParseStrictJson(doc, {});
    ASSERT_TRUE(read) << doc;
    EXPECT_EQ(read->String(), t);
  }
  std::string escaped;
  AppendJsonString(escaped, "a\x01\xc3\xa9");
  EXPECT_EQ(escaped, "\"a\\u0001\xc3\xa9\"");
}

}  // namespace
}  // namespace trd::base::json
