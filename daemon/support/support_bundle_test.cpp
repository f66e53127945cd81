#include "daemon/support/support_bundle.h"

#include <gtest/gtest.h>

#include "daemon/host/interop/failure.h"
#include "daemon/support/testing/support_file_reading.h"
#include "ipc/utf.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono;
using testing::ReadZip;

struct Replacement {
  std::string in;
  std::string out;
};

TEST(SupportMaskingTest, AccountNamesInHomeFolderPaths) {
  const SupportMasking masking({});
  const Replacement cases[] = {
      {"/Users/Test Account/Library/Logs", "/Users/<user>/Library/Logs"},
      {"C:\\Users\\tester\\x", "C:\\Users\\<user>\\x"},
      // JSON's escaped slash keeps its escapes.
      {"{\"path\":\"\\/Users\\/tester\\/x\"}", "{\"path\":\"\\/Users\\/<user>\\/x\"}"},
      {"/users/tester", "/users/<user>"},
      {"open /Users/ann: denied", "open /Users/<user>: denied"},
      {"/Users/", "/Users/"},
      {"/home/Users", "/home/Users"},
      {"MyUsers/x", "MyUsers/x"},
  };
  for (const Replacement& c : cases) EXPECT_EQ(masking.Mask(c.in), c.out) << c.in;
}

TEST(SupportMaskingTest, ComputerNamesWithTheirDnsSuffixes) {
  const SupportMasking masking({"lab-mac", "Front Desk's iMac", "ab", "..", "   "});
  const Replacement cases[] = {
      {"lab-mac.local", "<computer>.<domain>"},
      {"ping lab-mac.corp.example.com now", "ping <computer>.<domain> now"},
      {"LAB-MAC", "<computer>"},
      {"lab-mac2", "lab-mac2"},
      {"x-lab-mac", "x-lab-mac"},
      {"lab-mac.1", "<computer>.1"},
      {"Front Desk's iMac", "<computer>"},
      {"front desk's imac.local.", "<computer>.<domain>."},
      // Names of two characters or fewer are never masked.
      {"ab cd ..", "ab cd .."},
  };
  for (const Replacement& c : cases) EXPECT_EQ(masking.Mask(c.in), c.out) << c.in;

  const SupportMasking cleaned({"host..", " host. "});
  EXPECT_EQ(cleaned.Mask("host."), "<computer>.");
  EXPECT_EQ(SupportMasking::Alternatives({"host..", " host. "}), std::vector<std::string>{"host"});
}

TEST(SupportMaskingTest, SearchDomainsOnlyAsAWholeSuffix) {
  const SupportMasking masking({}, {"corp.example.com"});
  const Replacement cases[] = {
      {"x.corp.example.com", "x.<domain>"},
      {"corp.example.com", "<domain>"},
      {"corp.example.com.au", "corp.example.com.au"},
      {"mycorp.example.com", "mycorp.example.com"},
      {"CORP.Example.COM.", "<domain>."},
  };
  for (const Replacement& c : cases) EXPECT_EQ(masking.Mask(c.in), c.out) << c.in;
}

TEST(SupportMaskingTest, WithNothingLeftOnlyAccountNamesAreMasked) {
  const SupportMasking masking({"a", " ", "..."}, {"x."});
  EXPECT_FALSE(masking.HasComputerPattern());
  EXPECT_FALSE(masking.HasDomainPattern());
  EXPECT_EQ(masking.Mask("a x /Users/bob/y ..."), "a x /Users/<user>/y ...");
}

TEST(SupportMaskingTest, AddressesIpv4ThenIpv6) {
  const Replacement cases[] = {
      {"from 192.168.1.20:", "from <ip>:"},
      {"0.0.0.0 and 255.255.255.255", "<ip> and <ip>"},
      {"Version 10.0.1.5", "Version 10.0.1.5"},
      {"version: 1.2.3.4", "version: 1.2.3.4"},
      {"VERSION (build) 1.2.3.4", "VERSION (build) 1.2.3.4"},
      {"version\n10.0.0.1", "version\n<ip>"},
      {"192.168.001.1", "192.168.001.1"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"256.1.1.1", "256.1.1.1"},
      {"v1.2.3.4", "v1.2.3.4"},
      {"fe80::1%en0", "<ip>"},
      {"::1", "<ip>"},
      {"[2001:db8:0:0:1:0:0:1]:443", "[<ip>]:443"},
      {"12:34:56", "12:34:56"},
      {"std::vector", "std::vector"},
      {"::ffff:10.0.0.1", "::ffff:<ip>"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
  };
  for (const Replacement& c : cases) EXPECT_EQ(SupportMasking::MaskAddresses(c.in), c.out) << c.in;
}

TEST(SupportMaskingTest, AlternativesAreCleanedOrderedAndEscaped) {
  EXPECT_EQ(
      SupportMasking::Alternatives(
          {"mac", "Mac.local", "MAC", "lab.mac", "  x  ", "a(b)+c", "tab\there"}),
      (std::vector<std::string>{"Mac\\.local", "tab\\there", "lab\\.mac", "a\\(b\\)\\+c", "mac"}));
  EXPECT_EQ(SupportMasking::Alternatives({"Front Desk's iMac"}),
            std::vector<std::string>{"Front\\ Desk's\\ iMac"});
  // A longer name that begins with a shorter one is masked whole.
  const SupportMasking masking({"lab", "lab-mac-pro"});
  EXPECT_EQ(masking.Mask("lab-mac-pro lab"), "<computer> <computer>");
  // Pattern syntax in a name matches itself only.
  const SupportMasking odd({"a.c", "x]y}z", "p|q"});
  EXPECT_EQ(odd.Mask("abc a.c x]y}z p q p|q"), "abc <computer> <computer> p q <computer>");
}

TEST(MacSearchDomainsTest, DistinctDomainsOfTheResolverListing) {
  const std::string listing =
      "DNS configuration\n\n"
      "resolver #1\n"
      "  search domain[0] : corp.example.com\n"
      "  search domain[1]:lab.example.org\n"
      "  nameserver[0] : 10.0.0.1\n"
      "\n"
      "resolver #2\n"
      "  search domain[0] : CORP.example.com\n"
      "  search domain[0] : corp.example.com\r\n"
      "  search domain : nope.example\n";
  EXPECT_EQ(MacSearchDomains::Of(listing),
            (std::vector<std::string>{"corp.example.com", "lab.example.org"}));
  EXPECT_TRUE(MacSearchDomains::Of("nameserver[0] : 10.0.0.1\n").empty());
}

TEST(SupportBundleTest, EntryNames) {
  for (const char* name :
       {"agent.txt", "logs/helper.1.log", "crashes/01-tovanremotedesktop.ips", "a_b-c.d"}) {
    EXPECT_TRUE(SupportBundle::IsName(name)) << name;
  }
  for (const char* name :
       {"", "Agent.txt", "logs//x", "../x", "logs/", "/x", "a b", "./a", "a/./b", "é.txt"}) {
    EXPECT_FALSE(SupportBundle::IsName(name)) << name;
  }
}

TEST(SupportBundleTest, TailKeepsTheEndInExactlyTheLimit) {
  const std::u16string exact(SupportBundle::kTailUnits, u'x');
  EXPECT_EQ(SupportBundle::Tail(exact), exact);
  std::u16string longer(SupportBundle::kTailUnits + 1, u'x');
  longer.back() = u'!';
  const std::u16string tail = SupportBundle::Tail(longer);
  EXPECT_EQ(tail.size(), SupportBundle::kTailUnits);
  EXPECT_EQ(tail.substr(0, 41), SupportBundle::kTailHeader);
  EXPECT_EQ(tail.back(), u'!');
}

TEST(SupportBundleTest, TheArchiveHoldsTheMaskedEntriesInOrder) {
  const SupportMasking masking({"lab-mac"}, {"corp.example.com"});
  const auto collected = sys_days(2026y / March / 4) + 5h + 6min + 7s;
  const std::vector<SupportBundleFile> files = {
      {"agent.txt", "Collected: lab-mac at 10.0.0.7\n", false},
      {"logs/daemon.log", "peer 10.0.0.7 /Users/ann/x lab-mac.corp.example.com fe80::1\n", true},
      {"crashes/01-tovanremotedesktop.ips", "", false},
  };
  MemoryStream out;
  SupportBundle::Write(out, files, masking, collected);
  const testing::ReadArchive read = ReadZip(out.Bytes());
  ASSERT_TRUE(read.Failure.empty()) << read.Failure;
  EXPECT_TRUE(read.UnzipTestPassed);
  EXPECT_EQ(read.Names, (std::vector<std::string>{"agent.txt", "logs/daemon.log",
                                                  "crashes/01-tovanremotedesktop.ips"}));
  // Addresses stay where the entry doesn't ask for them to be masked; names go everywhere.
  EXPECT_EQ(read.Entries.at("agent.txt").Text, "Collected: <computer> at 10.0.0.7\n");
  EXPECT_EQ(read.Entries.at("logs/daemon.log").Text,
            "peer <ip> /Users/<user>/x <computer>.<domain> <ip>\n");
  EXPECT_EQ(read.Entries.at("crashes/01-tovanremotedesktop.ips").Text, "");
  for (const auto& [name, e] : read.Entries) {
    EXPECT_EQ(e.CompressType, 8) << name;  // deflated
    EXPECT_EQ(std::tie(e.Year, e.Month, e.Day, e.Hour, e.Minute, e.Second),
              std::make_tuple(2026, 3, 4, 5, 6, 6))
        << name;  // two-second resolution
  }

  MemoryStream empty;
  SupportBundle::Write(empty, {}, masking, collected);
  const testing::ReadArchive none = ReadZip(empty.Bytes());
  EXPECT_TRUE(none.Failure.empty()) << none.Failure;
  EXPECT_TRUE(none.Names.empty());
}

TEST(SupportBundleTest, ALongEntryIsCutBeforeMaskingAndAHalfPairBecomesAReplacement) {
  // 1 + 2 x 4,194,304 units: the cut lands on the second half of a pair.
  std::string text = "a";
  for (int i = 0; i < 4'194'304; ++i) text += "\xF0\x9F\x98\x80";
  MemoryStream out;
  SupportBundle::Write(out, {{"unified.txt", text, true}}, SupportMasking({}),
                       sys_days(2026y / January / 1));
  const testing::ReadArchive read = ReadZip(out.Bytes());
  ASSERT_TRUE(read.Failure.empty()) << read.Failure;
  const std::string& stored = read.Entries.at("unified.txt").Text;
  EXPECT_TRUE(
      stored.starts_with("[Only the end of this file is included.]\n\xEF\xBF\xBD\xF0\x9F\x98\x80"));
  EXPECT_EQ(ipc::Utf16Length(stored), SupportBundle::kTailUnits);
}

TEST(SupportBundleTest, ARefusedOrRepeatedNameEndsTheArchiveWithWhatCameBefore) {
  const SupportMasking masking({});
  const auto collected = sys_days(2026y / January / 1);
  for (const char* bad : {"logs/a.log", "LOGS/A.LOG", "Logs/b.log"}) {
    MemoryStream out;
    try {
      SupportBundle::Write(out, {{"logs/a.log", "one", true}, {bad, "two", true}}, masking,
                           collected);
      ADD_FAILURE() << bad;
    } catch (const host::interop::ArgumentException& e) {
      EXPECT_EQ(e.ParamName(), "files");
      EXPECT_EQ(std::string(e.what()),
                std::string("Not a file name the support file can hold, or one it holds "
                            "already: ") +
                    bad);
    }
    const testing::ReadArchive read = ReadZip(out.Bytes());
    EXPECT_EQ(read.Names, std::vector<std::string>{"logs/a.log"}) << bad;
  }
  MemoryStream out;
  EXPECT_THROW(
      SupportBundle::Write(out, {{"a.txt", "x", false}}, masking, sys_days(1979y / December / 31)),
      host::interop::ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace trd::daemon::support
