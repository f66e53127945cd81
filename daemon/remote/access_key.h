// The access key: an optional 16-byte secret set at the computer that every remote session
// must prove. Its text form (28 symbols of Crockford's base-32 alphabet in seven groups of
// four, the last two symbols a 10-bit check), and the material derived from it that the
// daemon keeps and proves with (`SessionKey`: the key id and the MAC key). The key itself is
// never stored.
//
// Derivations: HKDF-SHA-256 with the key as input keying material and the salt label;
// the key id has the key-id label as info (8 bytes), the MAC key the device prefix followed
// by the device id (32 bytes). The labels are in access_key_labels.json.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/hex_text.h"
#include "base/secret_bytes.h"

namespace trd::daemon::remote {

// What a session proves with: the key id and the MAC key for one device id. The MAC key is
// wiped when the value is destroyed.
struct SessionKey {
  SessionKey() = default;
  SessionKey(const SessionKey&) = default;
  SessionKey& operator=(const SessionKey&) = default;
  ~SessionKey() { base::SecureZero(MacKey); }

  std::string DeviceId;
  std::array<uint8_t, 8> KeyId{};
  std::array<uint8_t, 32> MacKey{};

  // The key id as 16 lower-case hex digits, its text form everywhere.
  std::string KeyIdHex() const;
  // Device ids and key ids equal, MAC keys compared in fixed time.
  friend bool operator==(const SessionKey& a, const SessionKey& b);
};
// "SessionKey { KeyId = <hex> }".
std::string LogText(const SessionKey& key);

// Whether sessions must prove a key, and the credential the setting is reported with.
class BearerCredential;
struct AccessKeySetting {
  std::shared_ptr<const BearerCredential> Proof;
  bool Required = false;
};
std::string LogText(const AccessKeySetting& setting);

class AccessKey {
 public:
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kMaxTextLength = 56;
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

  // The 34-character text form. A key of another length is an argument error
  // "An access key is 16 bytes." naming "key".
  static std::string Format(std::span<const uint8_t> key);
  // The 16 bytes, or none when the text isn't a valid key (spaces and "-" skipped anywhere,
  // letter case ignored, O read as 0 and I and L as 1).
  static std::optional<base::SecretBytes> Parse(std::optional<std::string_view> text);
  // The material for `device_id` (which must pass RemoteContract::IsDeviceId: else the
  // argument error "Not a device ID." naming "deviceId").
  static SessionKey Derive(std::span<const uint8_t> key, std::string_view device_id);
  // The 10-bit check of the key (0 to 1,023).
  static int Check(std::span<const uint8_t> key);
  // A new key from the system's secure random source.
  static base::SecretBytes New();
};

using base::LowerHex;

}  // namespace trd::daemon::remote
