#include "daemon/support/sealed_box.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/support/support_interop.h"
#include "daemon/support/testing/support_file_reading.h"

namespace trd::daemon::support {
namespace {

using testing::BindTestSodium;
using testing::OpenSealed;
using testing::TestPublicKey;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 997);
  return bytes;
}

// Hands out its bytes in small pieces.
class TrickleReader final : public IByteReader {
 public:
  TrickleReader(const std::vector<uint8_t>& bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  size_t Read(std::span<uint8_t> buffer) override {
    const size_t n = std::min({buffer.size(), piece_, bytes_.size() - position_});
    std::copy_n(bytes_.begin() + position_, n, buffer.begin());
    position_ += n;
    return n;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t piece_;
  size_t position_ = 0;
};

// Records the size of every write.
class CountingWriter final : public IByteWriter {
 public:
  void Write(std::span<const uint8_t> bytes) override {
    writes.push_back(bytes.size());
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  std::vector<size_t> writes;
  std::vector<uint8_t> all;
};

class SealedBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { BindTestSodium(); }
};

TEST_F(SealedBoxTest, EachBlockIsOneBoxFortyEightBytesLonger) {
  const SealedBox box(TestPublicKey());
  EXPECT_EQ(box.Overhead(), 48);
  struct Case {
    size_t length;
    std::vector<size_t> boxes;
  };
  const Case cases[] = {
      {0, {}},
      {1, {49}},
      {1'048'576, {1'048'624}},
      {1'048'577, {1'048'624, 49}},
      {3'000'000, {1'048'624, 1'048'624, 902'896}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> plain = Pattern(c.length);
    MemoryStream in(plain);
    CountingWriter out;
    SealedBlocks::Write(in, out, box);
    EXPECT_EQ(out.writes, c.boxes) << c.length;
    EXPECT_EQ(out.all.size(), c.length + 48 * ((c.length + 1'048'575) / 1'048'576));
    EXPECT_EQ(OpenSealed(out.all), plain) << c.length;
  }
}

TEST_F(SealedBoxTest, BlocksDependOnlyOnTheBytesNotOnHowTheyArrive) {
  const SealedBox box(TestPublicKey());
  const std::vector<uint8_t> plain = Pattern(2'500'000);
  TrickleReader in(plain, 1000);
  CountingWriter out;
  SealedBlocks::Write(in, out, box);
  EXPECT_EQ(out.writes, (std::vector<size_t>{1'048'624, 1'048'624, 402'896}));
  EXPECT_EQ(OpenSealed(out.all), plain);

  // Every box has a fresh ephemeral key: the same archive seals to other bytes each time.
  MemoryStream again_in(plain);
  CountingWriter again;
  SealedBlocks::Write(again_in, again, box);
  ASSERT_EQ(again.all.size(), out.all.size());
  EXPECT_NE(again.all, out.all);
  EXPECT_NE(std::vector(again.all.begin(), again.all.begin() + 32),
            std::vector(out.all.begin(), out.all.begin() + 32));
  EXPECT_EQ(OpenSealed(again.all), plain);
}

TEST_F(SealedBoxTest, KeysAndBoxesOfTheWrongLengthAreRefused) {
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}}) {
    try {
      SealedBox box(std::vector<uint8_t>(n, 7));
      ADD_FAILURE() << n;
    } catch (const host::interop::ArgumentException& e) {
      EXPECT_STREQ(e.what(), "Not an X25519 public key.");
      EXPECT_EQ(e.ParamName(), "recipientPublicKey");
    }
  }
  const SealedBox box(TestPublicKey());
  const std::vector<uint8_t> message(10, 1);
  for (size_t n : {size_t{57}, size_t{59}}) {
    std::vector<uint8_t> sealed(n, 0xAA);
    try {
      box.Seal(message, sealed);
      ADD_FAILURE() << n;
    } catch (const host::interop::ArgumentException& e) {
      EXPECT_STREQ(e.what(), "A sealed box is exactly the overhead longer than its message.");
      EXPECT_EQ(e.ParamName(), "sealedBox");
    }
    EXPECT_EQ(sealed, std::vector<uint8_t>(n, 0xAA)) << "nothing written";
  }
}

TEST_F(SealedBoxTest, OnlyTheInstallsOwnCopyIsLoaded) {
  // libsodium is installed on this machine, but a library folder without the install's copy
  // loads nothing.
  const host::testing::TempDir folder;
  const std::string& empty = folder.Path();
  EXPECT_THROW(SodiumLibrary::Resolve("libsodium", empty), LibraryNotFoundException);
  EXPECT_EQ(SodiumLibrary::Resolve("libdatachannel", empty), std::nullopt);
  EXPECT_EQ(SodiumLibrary::Resolve("LibSodium", empty), std::nullopt);
  std::optional<void*> handle = SodiumLibrary::Resolve("libsodium", BindTestSodium());
  ASSERT_TRUE(handle.has_value());
  EXPECT_NE(*handle, nullptr);
}

TEST(SupportFileNameTest, TheUtcSecondOfTheCollection) {
  using namespace std::chrono;
  // 2026-01-31 23:59:59.999 at UTC+01:00 is 22:59:59.999 UTC.
  const auto collected = sys_days(2026y / January / 31) + 22h + 59min + 59s + 999ms;
  EXPECT_EQ(SupportFile::Stamp(collected), "20260131T225959Z");
  EXPECT_EQ(SupportFile::MacFileName(sys_days(2026y / January / 31) + 23h + 59min + 59s),
            "Tovan_Remote_Desktop_macOS_Log_20260131T235959Z.sf");
  EXPECT_EQ(SupportFile::MacFileName(collected).size(), 50u);
}

}  // namespace
}  // namespace trd::daemon::support
