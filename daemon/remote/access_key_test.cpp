#include "daemon/remote/access_key.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/access_key_labels.h"

namespace trd::daemon::remote {
namespace {

std::vector<uint8_t> RandomKey() {
  std::vector<uint8_t> key(16);
  RAND_bytes(key.data(), 16);
  return key;
}

std::vector<uint8_t> Bytes(const base::SecretBytes& b) {
  return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

// HKDF written apart from the code under test: the EVP_PKEY interface of OpenSSL.
std::vector<uint8_t> IndependentHkdf(const std::vector<uint8_t>& key, std::string_view info,
                                     std::size_t length) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx,
                              reinterpret_cast<const uint8_t*>(access_key_labels::kSalt.data()),
                              static_cast<int>(access_key_labels::kSalt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(info.data()),
                              static_cast<int>(info.size()));
  std::vector<uint8_t> out(length);
  std::size_t n = length;
  EVP_PKEY_derive(ctx, out.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

TEST(AccessKey, FormatAndParseAreInverse) {
  for (int i = 0; i < 200; ++i) {
    const auto key = RandomKey();
    const std::string text = AccessKey::Format(key);
    ASSERT_EQ(text.size(), 34u);
    for (std::size_t at = 4; at < 34; at += 5) EXPECT_EQ(text[at], '-') << text;
    EXPECT_LE(text[0], '7');
    auto parsed = AccessKey::Parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(Bytes(*parsed), key);
  }
  const std::vector<uint8_t> zeros(16, 0);
  EXPECT_EQ(AccessKey::Format(zeros).substr(0, 32), "0000-0000-0000-0000-0000-0000-00");
}

TEST(AccessKey, TheCheckIsTheTopTenBitsOfTheLabelledDigest) {
  const auto key = RandomKey();
  std::vector<uint8_t> input(access_key_labels::kCheck.begin(), access_key_labels::kCheck.end());
  input.insert(input.end(), key.begin(), key.end());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  const int check = (digest[0] << 2) | (digest[1] >> 6);
  EXPECT_EQ(AccessKey::Check(key), check);
  const std::string text = AccessKey::Format(key);
  EXPECT_EQ(text[32], AccessKey::kAlphabet[check / 32]);
  EXPECT_EQ(text[33], AccessKey::kAlphabet[check % 32]);
}

TEST(AccessKey, ParseReadsWhatPeopleType) {
  const auto key = RandomKey();
  const std::string text = AccessKey::Format(key);
  std::string lower, bare, spaced;
  for (char c : text) {
    lower += static_cast<char>(std::tolower(c));
    if (c != '-') {
      bare += c;
      spaced += c;
      spaced += ' ';
    }
  }
  for (const std::string& t : {lower, bare, spaced, " " + text + " "}) {
    auto parsed = AccessKey::Parse(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_EQ(Bytes(*parsed), key);
  }
  // O for 0, I and L for 1.
  std::string look_alike = text;
  bool replaced = false;
  for (char& c : look_alike) {
    if (c == '0')
      c = 'O', replaced = true;
    else if (c == '1')
      c = (replaced = true, 'l');
  }
  if (replaced) {
    EXPECT_EQ(Bytes(*AccessKey::Parse(look_alike)), key);
  }
  const std::vector<uint8_t> zeros(16, 0);
  std::string ohs = AccessKey::Format(zeros);
  std::replace(ohs.begin(), ohs.end(), '0', 'O');
  EXPECT_EQ(Bytes(*AccessKey::Parse(ohs)), zeros);
}

TEST(AccessKey, ParseRefusesWhatIsNotAKey) {
  const auto key = RandomKey();
  const std::string text = AccessKey::Format(key);
  EXPECT_FALSE(AccessKey::Parse(std::nullopt));
  EXPECT_FALSE(AccessKey::Parse(""));
  std::string with_u = text;
  with_u[1] = 'U';
  EXPECT_FALSE(AccessKey::Parse(with_u));
  std::string with_plus = text;
  with_plus[1] = '+';
  EXPECT_FALSE(AccessKey::Parse(with_plus));
  EXPECT_FALSE(AccessKey::Parse(text.substr(0, 33)));
  EXPECT_FALSE(AccessKey::Parse(text + "0"));
  // 57 characters that hold 28 symbols.
  std::string long_text = text + std::string(23, ' ');
  ASSERT_EQ(long_text.size(), 57u);
  EXPECT_FALSE(AccessKey::Parse(long_text));
  EXPECT_TRUE(AccessKey::Parse(long_text.substr(0, 56)));
  std::string eight = text;
  eight[0] = '8';
  EXPECT_FALSE(AccessKey::Parse(eight));
  std::string swapped = text;
  std::swap(swapped[32], swapped[33]);
  if (swapped != text) {
    EXPECT_FALSE(AccessKey::Parse(swapped));
  }
  // A changed symbol keeps the check about once in 1,024.
  int accepted = 0;
  for (std::size_t at = 1; at < 34; ++at) {
    if (text[at] == '-') continue;
    for (char s : AccessKey::kAlphabet) {
      if (s == text[at]) continue;
      std::string changed = text;
      changed[at] = s;
      accepted += AccessKey::Parse(changed).has_value();
    }
  }
  EXPECT_LE(accepted, 8);
}

TEST(AccessKey, DerivationIsHkdfWithTheLabels) {
  const auto key = RandomKey();
  const SessionKey a = AccessKey::Derive(key, "aa:bb:cc:dd:ee:01");
  const SessionKey b = AccessKey::Derive(key, "aa:bb:cc:dd:ee:02");
  const auto key_id = IndependentHkdf(key, access_key_labels::kKeyId, 8);
  EXPECT_EQ(std::vector<uint8_t>(a.KeyId.begin(), a.KeyId.end()), key_id);
  const auto mac =
      IndependentHkdf(key, std::string(access_key_labels::kDevicePrefix) + "aa:bb:cc:dd:ee:01", 32);
  EXPECT_EQ(std::vector<uint8_t>(a.MacKey.begin(), a.MacKey.end()), mac);
  EXPECT_EQ(a.DeviceId, "aa:bb:cc:dd:ee:01");
  // Another device: the same key id, another MAC key.
  EXPECT_EQ(a.KeyId, b.KeyId);
  EXPECT_NE(a.MacKey, b.MacKey);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == AccessKey::Derive(key, "aa:bb:cc:dd:ee:01"));
  EXPECT_EQ(LogText(a), "SessionKey { KeyId = " + a.KeyIdHex() + " }");
  EXPECT_EQ(a.KeyIdHex().size(), 16u);
}

TEST(AccessKey, ArgumentErrors) {
  const std::vector<uint8_t> short_key(15, 1);
  const auto key = RandomKey();
  EXPECT_THROW(AccessKey::Format(short_key), host::interop::ArgumentException);
  EXPECT_THROW(AccessKey::Derive(short_key, "aa:bb:cc:dd:ee:01"), host::interop::ArgumentException);
  try {
    AccessKey::Derive(key, "AA:BB:CC:DD:EE:01");
    FAIL();
  } catch (const host::interop::ArgumentException& e) {
    EXPECT_STREQ(e.what(), "Not a device ID.");
    EXPECT_EQ(e.ParamName(), "deviceId");
  }
}

}  // namespace
}  // namespace trd::daemon::remote
