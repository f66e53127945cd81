#include "platform/packages/package_archive.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/posix_files.h"
#include "platform/packages/distribution.h"

namespace trd::platform::packages {
namespace {

using codesign::SigningKey;

base::UniqueDescriptor FileOf(const std::string& bytes) {
  base::UniqueDescriptor fd(::memfd_create("package", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::vector<PackageEntry> Sample() {
  return {{PackageEntry::Kind::File, 0644, "Distribution", "<installer-gui-script/>"},
          {PackageEntry::Kind::Directory, 0755, "Payload", {}},
          {PackageEntry::Kind::Directory, 0755, "Payload/App.app", {}},
          {PackageEntry::Kind::File, 0755, "Payload/App.app/run", std::string("a\0b\nE\n", 6)}};
}

TEST(PackageArchiveTest, ReadsBackWhatItWrote) {
  base::UniqueDescriptor fd = FileOf(PackageArchive::Write(Sample()));
  PackageError error;
  std::optional<PackageContents> contents = PackageArchive::Read(fd.Get(), error);
  ASSERT_TRUE(contents) << error.reason;
  EXPECT_FALSE(contents->signature);
  // The headers come back; the files' bytes stay in the file until a tool reads them.
  const std::vector<PackageEntry> sample = Sample();
  ASSERT_EQ(contents->entries.size(), sample.size());
  for (size_t i = 0; i < sample.size(); ++i) {
    const PackageEntry& read = contents->entries[i];
    SCOPED_TRACE(sample[i].name);
    EXPECT_EQ(read.name, sample[i].name);
    EXPECT_EQ(read.kind, sample[i].kind);
    EXPECT_EQ(read.mode, sample[i].mode);
    EXPECT_TRUE(read.data.empty());
    if (read.kind != PackageEntry::Kind::File) continue;
    std::string data;
    ASSERT_TRUE(PackageArchive::ReadData(fd.Get(), read, 1 << 20, data));
    EXPECT_EQ(data, sample[i].data);
    EXPECT_FALSE(PackageArchive::ReadData(fd.Get(), read, read.size - 1, data)) << "over the limit";
  }
}

TEST(PackageArchiveTest, RefusesWhatIsNoPackage) {
  const std::string good = PackageArchive::Write(Sample());
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"another format", "PK\3\4 not a package\n"},
      {"cut in a file", good.substr(0, good.size() - 6)},
      {"no end", good.substr(0, good.size() - 2)},
      {"a parent folder name", "trd-pkg 1\nF 644 1 Payload/../x\nxE\n"},
      {"an absolute name", "trd-pkg 1\nD 755 /etc\nE\n"},
      {"an empty component", "trd-pkg 1\nD 755 a//b\nE\n"},
      {"a set-id mode", "trd-pkg 1\nF 4755 1 x\nxE\n"},
      {"a name twice", "trd-pkg 1\nD 755 x\nD 755 x\nE\n"},
      {"an unknown kind", "trd-pkg 1\nL 777 x\nE\n"},
      {"a size past the end", "trd-pkg 1\nF 644 99 x\nxE\n"},
      {"bytes after the end", good + "junk"},
  };
  for (const auto& c : cases) {
    base::UniqueDescriptor fd = FileOf(c.bytes);
    PackageError error;
    EXPECT_FALSE(PackageArchive::Read(fd.Get(), error)) << c.what;
    EXPECT_FALSE(error.reason.empty()) << c.what;
  }
}

TEST(PackageArchiveTest, JudgesTheSignatureAgainstTheCertificates) {
  SigningKey key = SigningKey::Generate();
  SigningKey other = SigningKey::Generate();
  const std::vector<InstallerCertificate> certificates = {{key.Public(), "QK7VRX4D2M", "Quenlark"}};
  const std::string unsigned_package = PackageArchive::Write(Sample());
  const std::string signed_package =
      PackageArchive::Sign(unsigned_package, key, "com.example.pkg", "QK7VRX4D2M");
  std::string changed = signed_package;
  changed[20] ^= 1;
  std::string other_team =
      PackageArchive::Sign(unsigned_package, key, "com.example.pkg", "AAAAAAAAAA");
  const struct {
    const char* what;
    std::string bytes;
    SignatureCheck check;
  } cases[] = {
      {"signed by a listed key", signed_package, SignatureCheck::Trusted},
      {"unsigned", unsigned_package, SignatureCheck::NotSigned},
      {"a changed byte", changed, SignatureCheck::Broken},
      {"another key",
       PackageArchive::Sign(unsigned_package, other, "com.example.pkg", "QK7VRX4D2M"),
       SignatureCheck::Untrusted},
      {"a listed key for another team", other_team, SignatureCheck::Untrusted},
  };
  for (const auto& c : cases) {
    base::UniqueDescriptor fd = FileOf(c.bytes);
    PackageError error;
    std::optional<PackageContents> contents = PackageArchive::Read(fd.Get(), error);
    ASSERT_TRUE(contents) << c.what << ": " << error.reason;
    PackageTrust trust = InstallerCertificates::Check(fd.Get(), *contents, certificates);
    EXPECT_EQ(trust.check, c.check) << c.what;
    if (c.check == SignatureCheck::Trusted) {
      EXPECT_EQ(trust.Leaf(), "Developer ID Installer: Quenlark (QK7VRX4D2M)");
    }
  }
  // A changed signature part is no signature part.
  std::string cut = signed_package.substr(0, signed_package.size() - 1);
  base::UniqueDescriptor fd = FileOf(cut);
  PackageError error;
  EXPECT_FALSE(PackageArchive::Read(fd.Get(), error));
}

TEST(DistributionTest, GivesTheProductsVersion) {
  constexpr std::string_view kId = "com.qk.vrx.remote-desktop";
  const struct {
    const char* what;
    std::string document;
    std::optional<std::string> version;
  } cases[] = {
      {"the product", R"(<?xml version="1.0"?><installer-gui-script minSpecVersion="2">
          <title>T</title><product id="com.qk.vrx.remote-desktop" version="1.4.0+7"/>
          <pkg-ref id="x"/></installer-gui-script>)",
       "1.4.0+7"},
      {"another root",
       R"(<installer-script><product id="com.qk.vrx.remote-desktop" version="1.2.3"/></installer-script>)",
       std::nullopt},
      {"a root in a namespace",
       R"(<i:installer-gui-script xmlns:i="urn:x"><product id="com.qk.vrx.remote-desktop" version="1.2.3"/></i:installer-gui-script>)",
       std::nullopt},
      {"two products",
       R"(<installer-gui-script><product id="com.qk.vrx.remote-desktop" version="1.2.3"/><product id="com.qk.vrx.remote-desktop" version="1.2.4"/></installer-gui-script>)",
       std::nullopt},
      {"a nested product only",
       R"(<installer-gui-script><x><product id="com.qk.vrx.remote-desktop" version="1.2.3"/></x></installer-gui-script>)",
       std::nullopt},
      {"another product",
       R"(<installer-gui-script><product id="com.example" version="1.2.3"/></installer-gui-script>)",
       std::nullopt},
      {"no version",
       R"(<installer-gui-script><product id="com.qk.vrx.remote-desktop"/></installer-gui-script>)",
       std::nullopt},
      {"an empty version",
       R"(<installer-gui-script><product id="com.qk.vrx.remote-desktop" version=""/></installer-gui-script>)",
       std::nullopt},
      {"not well-formed",
       R"(<installer-gui-script><product id="com.qk.vrx.remote-desktop" version="1.2.3">)",
       std::nullopt},
      {"a document type",
       R"(<!DOCTYPE installer-gui-script [<!ENTITY v "1.2.3">]><installer-gui-script><product id="com.qk.vrx.remote-desktop" version="&v;"/></installer-gui-script>)",
       std::nullopt},
      {"an outside document type",
       R"(<!DOCTYPE installer-gui-script SYSTEM "http://127.0.0.1:9/x.dtd"><installer-gui-script><product id="com.qk.vrx.remote-desktop" version="1.2.3"/></installer-gui-script>)",
       std::nullopt},
      {"over 64 KiB",
       "<installer-gui-script><product id=\"com.qk.vrx.remote-desktop\" version=\"1.2.3\"/>" +
           std::string(65536, ' ') + "</installer-gui-script>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Distribution::ProductVersion(c.document, kId), c.version) << c.what;
  }
}

}  // namespace
}  // namespace trd::platform::packages
