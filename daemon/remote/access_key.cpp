#include "daemon/remote/access_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/access_key_labels.h"
#include "daemon/remote/registration_contract.h"
#include "daemon/remote/remote_contract.h"

namespace trd::daemon::remote {

using host::interop::ArgumentException;

namespace {

constexpr const char* kNot16Bytes = "An access key is 16 bytes.";

void CheckKey(std::span<const uint8_t> key) {
  if (key.size() != AccessKey::kSize) throw ArgumentException(kNot16Bytes, "key");
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void Hkdf(std::span<const uint8_t> key, std::span<const uint8_t> info, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw std::runtime_error("HKDF is not available.");
  const auto salt = Bytes(access_key_labels::kSalt);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF failed.");
}

}  // namespace

std::string SessionKey::KeyIdHex() const { return LowerHex(KeyId); }

bool operator==(const SessionKey& a, const SessionKey& b) {
  return a.DeviceId == b.DeviceId && a.KeyId == b.KeyId &&
         CRYPTO_memcmp(a.MacKey.data(), b.MacKey.data(), a.MacKey.size()) == 0;
}

std::string LogText(const SessionKey& key) {
  return "SessionKey { KeyId = " + key.KeyIdHex() + " }";
}

std::string LogText(const AccessKeySetting& setting) {
  std::string text = "AccessKeySetting { ";
  if (setting.Proof) text += "Proof = " + LogText(*setting.Proof) + ", ";
  text += "Required = ";
  text += setting.Required ? "True" : "False";
  return text + " }";
}

int AccessKey::Check(std::span<const uint8_t> key) {
  CheckKey(key);
  const auto label = Bytes(access_key_labels::kCheck);
  base::SecretBytes scratch(label);
  scratch.Append(key);
  uint8_t digest[32];
  unsigned int length = 0;
  const int ok = EVP_Digest(scratch.data(), scratch.size(), digest, &length, EVP_sha256(), nullptr);
  scratch.Clear();
  if (ok != 1) throw std::runtime_error("SHA-256 failed.");
  const int check = (digest[0] << 2) | (digest[1] >> 6);
  base::SecureZero(digest, sizeof digest);
  return check;
}

std::string AccessKey::Format(std::span<const uint8_t> key) {
  CheckKey(key);
  unsigned __int128 value = 0;
  for (uint8_t b : key) value = (value << 8) | b;
  char symbols[28];
  // 130 bits (two zero bits, then the key) in 26 groups of 5, the most significant first.
  for (int i = 0; i < 26; ++i) {
    symbols[i] = kAlphabet[static_cast<std::size_t>((value >> (5 * (25 - i))) & 31)];
  }
  value = 0;
  const int check = Check(key);
  symbols[26] = kAlphabet[check / 32];
  symbols[27] = kAlphabet[check % 32];
  std::string text;
  for (int i = 0; i < 28; ++i) {
    if (i > 0 && i % 4 == 0) text += '-';
    text += symbols[i];
  }
  base::SecureZero(symbols, sizeof symbols);
  return text;
}

namespace {

// A symbol's value, or -1.
int SymbolValue(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  const std::size_t at = AccessKey::kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::optional<base::SecretBytes> AccessKey::Parse(std::optional<std::string_view> text) {
  if (!text || text->size() > kMaxTextLength) return std::nullopt;
  int values[28];
  int count = 0;
  struct Wipe {
    int* v;
    ~Wipe() { base::SecureZero(v, sizeof(int) * 28); }
  } wipe{values};
  for (char c : *text) {
    if (c == ' ' || c == '-') continue;
    const int v = SymbolValue(c);
    if (v < 0 || count == 28) return std::nullopt;
    values[count++] = v;
  }
  if (count != 28 || values[0] > 7) return std::nullopt;
  unsigned __int128 value = 0;
  for (int i = 0; i < 26; ++i) value = (value << 5) | static_cast<unsigned>(values[i]);
  base::SecretBytes key(kSize);
  for (int i = 15; i >= 0; --i) {
    key.data()[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  const int check = Check(key.Span());
  if (values[26] != check / 32 || values[27] != check % 32) return std::nullopt;  // key wiped
  return key;
}

SessionKey AccessKey::Derive(std::span<const uint8_t> key, std::string_view device_id) {
  CheckKey(key);
  if (!RemoteContract::IsDeviceId(device_id))
    throw ArgumentException("Not a device ID.", "deviceId");
  SessionKey session;
  session.DeviceId = std::string(device_id);
  Hkdf(key, Bytes(access_key_labels::kKeyId), session.KeyId);
  base::SecretBytes info(Bytes(access_key_labels::kDevicePrefix));
  info.Append(Bytes(device_id));
  Hkdf(key, info.Span(), session.MacKey);
  return session;
}

base::SecretBytes AccessKey::New() {
  base::SecretBytes key(kSize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("The system's secure random source failed.");
  }
  return key;
}

}  // namespace trd::daemon::remote
