// The signature judgment over recorded outputs of the signature check and the assessment.
#include "daemon/update/pkg_signature.h"

#include <gtest/gtest.h>

#include "daemon/update/pkg_inspection.h"

namespace trd::daemon::update {
namespace {

constexpr const char* kDistribution =
    "Package \"u.pkg\":\n"
    "   Status: signed by a developer certificate issued by Apple for distribution\n"
    "   Notarization: trusted\n"
    "   Certificate Chain:\n"
    "    1. Developer ID Installer: Quenlark Ltd (QK7VRX4D2M)\n"
    "       Expires: 2030-01-01\n"
    "    2. Developer ID Certification Authority\n";
constexpr const char* kAccepted =
    "u.pkg: accepted\r\nsource=Notarized Developer ID\r\n"
    "origin=Developer ID Installer: Quenlark Ltd (QK7VRX4D2M)\r\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(PkgSignatureTest, JudgesRecordedOutputs) {
  const ToolOutput none{};
  const struct {
    const char* what;
    ToolOutput pkgutil;
    ToolOutput spctl;
    SignatureStatus status;
    std::optional<std::string> signer;
  } cases[] = {
      {"valid", {0, kDistribution}, {0, kAccepted}, SignatureStatus::Valid, "QK7VRX4D2M"},
      {"no exit code", none, {0, kAccepted}, SignatureStatus::Unknown, std::nullopt},
      {"no signature, whatever the code",
       {1, "Package \"u.pkg\":\n\t Status: no signature \n"},
       none,
       SignatureStatus::NotSigned,
       std::nullopt},
      {"revoked in any case, code 1",
       {1, "   Status: signed by a certificate that has been REVOKED\n"},
       none,
       SignatureStatus::Revoked,
       std::nullopt},
      {"another code", {1, kDistribution}, {0, kAccepted}, SignatureStatus::Invalid, "QK7VRX4D2M"},
      {"two status lines",
       {0, std::string(kDistribution) + "   Status: no signature\n"},
       {0, kAccepted},
       SignatureStatus::Invalid,
       "QK7VRX4D2M"},
      {"no status line",
       {0, "Package \"u.pkg\":\n"},
       {0, kAccepted},
       SignatureStatus::Invalid,
       std::nullopt},
      {"an application certificate",
       {0, Replace(kDistribution, "Developer ID Installer", "Developer ID Application")},
       {0, kAccepted},
       SignatureStatus::Untrusted,
       std::nullopt},
      {"not for distribution",
       {0, Replace(kDistribution, "for distribution", "for development")},
       {0, kAccepted},
       SignatureStatus::Untrusted,
       "QK7VRX4D2M"},
      {"no chain",
       {0, "   Status: signed by a developer certificate issued by Apple for distribution\n"},
       {0, kAccepted},
       SignatureStatus::Untrusted,
       std::nullopt},
      {"assessment timed out",
       {0, kDistribution},
       none,
       SignatureStatus::RevocationUnknown,
       "QK7VRX4D2M"},
      {"assessment refused",
       {0, kDistribution},
       {3, "u.pkg: rejected\nsource=no usable signature\n"},
       SignatureStatus::AssessmentRejected,
       "QK7VRX4D2M"},
      {"another source",
       {0, kDistribution},
       {0, Replace(kAccepted, "Notarized Developer ID", "Developer ID")},
       SignatureStatus::AssessmentRejected,
       "QK7VRX4D2M"},
      {"another origin",
       {0, kDistribution},
       {0, Replace(kAccepted, "Quenlark Ltd", "Someone")},
       SignatureStatus::AssessmentRejected,
       "QK7VRX4D2M"},
      {"an indented source is no source",
       {0, kDistribution},
       {0, Replace(kAccepted, "source=", " source=")},
       SignatureStatus::AssessmentRejected,
       "QK7VRX4D2M"},
      {"a three-character team",
       {0, Replace(kDistribution, "(QK7VRX4D2M)", "(QK7)")},
       {0, Replace(kAccepted, "(QK7VRX4D2M)", "(QK7)")},
       SignatureStatus::Valid,
       std::nullopt},
      {"a lower-case team",
       {0, Replace(kDistribution, "(QK7VRX4D2M)", "(qk7vrx4d2m)")},
       {0, Replace(kAccepted, "(QK7VRX4D2M)", "(qk7vrx4d2m)")},
       SignatureStatus::Valid,
       std::nullopt},
      {"the team's parentheses within the prefix",
       {0, Replace(kDistribution, "Quenlark Ltd (QK7VRX4D2M)", "(QK7VRX4D2M)")},
       {0, Replace(kAccepted, "Quenlark Ltd (QK7VRX4D2M)", "(QK7VRX4D2M)")},
       SignatureStatus::Valid,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto [signer, status] = PkgSignature::Judge(c.pkgutil, c.spctl);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(signer, c.signer) << c.what;
  }
}

// A three-character team reads as no signer, which the publisher never names.
TEST(PkgSignatureTest, NoSignerIsTheWrongPublisher) {
  InstallerFacts facts{100, std::string(64, 'a'), SignatureStatus::Valid, std::nullopt, {}};
  EXPECT_EQ(UpdateTrust::CheckFile(facts, std::nullopt, std::nullopt, {"QK7VRX4D2M", false}),
            InstallerVerdict::WrongPublisher);
}

TEST(PkgDistributionTest, ReadsTheReleaseFormOfTheVersion) {
  const auto doc = [](const std::string& version) {
    return "<installer-gui-script><product id=\"com.qk.vrx.remote-desktop\" version=\"" + version +
           "\"/></installer-gui-script>";
  };
  EXPECT_EQ(PkgDistribution::ProductVersion(doc("1.2.3")), host::AgentVersion(1, 2, 3, 0));
  EXPECT_EQ(PkgDistribution::ProductVersion(doc("1.4.0+7")), host::AgentVersion(1, 4, 0, 7));
  for (const char* refused : {"1.2.3.4", "v1.2.3", "1.2", "1.2.3+", "1.2.3 ", ""}) {
    EXPECT_FALSE(PkgDistribution::ProductVersion(doc(refused))) << refused;
  }
}

}  // namespace
}  // namespace trd::daemon::update
