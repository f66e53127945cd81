#include "daemon/sessions/viewer_certificates.h"

#include <gtest/gtest.h>

namespace trd::daemon::sessions {
namespace {

using Set = std::vector<std::string>;

// The proof check's side: which sets it was asked about, and which it admits.
struct Checker {
  std::vector<Set> asked;
  std::function<bool(const Set&)> verdict;
  ViewerCertificates Make() {
    return ViewerCertificates([this](const Set& s) {
      asked.push_back(s);
      return verdict(s);
    });
  }
};

TEST(ViewerCertificatesTest, EveryTransportThatComesUpIsCheckedAndOneRefusalStands) {
  Checker checker;
  checker.verdict = [](const Set& s) {
    for (const auto& c : s) {
      if (c != "viewer") return false;
    }
    return true;
  };
  ViewerCertificates certificates = checker.Make();
  EXPECT_FALSE(certificates.Judged());
  EXPECT_TRUE(certificates.Admits({"viewer"}));
  // The same transports again: no new check.
  EXPECT_TRUE(certificates.Admits({"viewer"}));
  EXPECT_EQ(checker.asked.size(), 1u);
  // A second transport with the viewer's certificate: checked, admitted.
  EXPECT_TRUE(certificates.Admits({"viewer", "viewer"}));
  EXPECT_EQ(checker.asked.size(), 2u);
  // A transport that came up with another party's certificate: refused, for good.
  EXPECT_FALSE(certificates.Admits({"viewer", "viewer", "another"}));
  EXPECT_EQ(checker.asked.back(), (Set{"viewer", "viewer", "another"}));
  EXPECT_FALSE(certificates.Admits({"viewer"}));
  EXPECT_TRUE(certificates.Refused());
  EXPECT_EQ(checker.asked.size(), 3u);
}

TEST(ViewerCertificatesTest, AFirstSetRefusedIsNeverAskedAgain) {
  Checker checker;
  checker.verdict = [](const Set&) { return false; };
  ViewerCertificates certificates = checker.Make();
  EXPECT_FALSE(certificates.Admits({}));
  EXPECT_FALSE(certificates.Admits({"viewer"}));
  EXPECT_EQ(checker.asked.size(), 1u);
}

}  // namespace
}  // namespace trd::daemon::sessions
