// The machine credential: what enrollment leaves on the machine (device id, bearer token,
// relay address, ICE servers, the backend that issued it, the access-key settings), its JSON
// document in versions 1 to 3, and its store, one generic-password item in the system
// keychain. No copy of the secret document outlives its use: the document is written into a
// fixed buffer that is wiped, and every copy read back is wiped after parsing.
//
// The document, one object without white space, members in this order:
//   "version"             3 with an access key, else 2 (1: written by earlier versions)
//   "deviceId"            the device id
//   "hostId", "siteId"    when present
//   "token"               the bearer token
//   "issuedAt"            when present, round-trip ISO 8601
//   "relayUrl"            the relay address as it was given
//   "iceServers"          [{"urls":[...],"username"?,"credential"?}]
//   "backend"             the issuing registration API's absolute address (versions 2, 3)
//   "accessKey"           {"keyId": base64 of 8 bytes, "macKey": base64 of 32} (version 3)
//   "accessKeyProtected"  true, only when protected
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "base/secret_bytes.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/registration_contract.h"

namespace trd::platform::keychain {
class Keychain;
}

namespace trd::daemon::remote {

struct MachineCredential {
  std::string DeviceId;
  std::optional<std::string> HostId;
  std::optional<std::string> SiteId;
  BearerCredentialPtr Token;
  std::optional<OffsetTime> IssuedAt;
  boost::urls::url Relay;
  std::vector<IceServer> IceServers;
  std::optional<boost::urls::url> Backend;
  std::optional<SessionKey> AccessKey;
  bool AccessKeyProtected = false;

  // Protected by a key kept, or by a key removed without ending the protection.
  bool IsProtected() const { return AccessKeyProtected || AccessKey.has_value(); }
  // Both backends present and their absolute forms equal.
  bool IsFor(const std::optional<boost::urls::url>& backend) const;

  // The registered device's fields and the issuing backend; no key, not protected. Missing
  // arguments are argument errors ("device", "backend").
  static MachineCredential From(const RegisteredDevice* device,
                                const std::optional<boost::urls::url>& backend);
};
// Issue time, relay host, ICE server count, backend authority, key id; never the token, the
// device id or the MAC key.
std::string LogText(const MachineCredential& credential);

// A failure of the credential's store. `Damaged`: the item is there but this daemon can never
// use it (the device counts as not enrolled); otherwise the store can't be used just now.
class MachineCredentialStoreException : public std::runtime_error {
 public:
  MachineCredentialStoreException(const std::string& message, bool damaged)
      : std::runtime_error(message), damaged_(damaged) {}
  bool Damaged() const { return damaged_; }

 private:
  bool damaged_;
};

class IMachineCredentialStore {
 public:
  virtual ~IMachineCredentialStore() = default;
  // The kept credential, or none when there is none. Throws MachineCredentialStoreException.
  virtual std::optional<MachineCredential> Read() = 0;
  virtual void Write(const MachineCredential& credential) = 0;
  // Deleting what isn't there succeeds.
  virtual void Delete() = 0;
};

struct MachineCredentialFormat {
  static constexpr std::size_t kMaxDocument = 524288;
  // The document's bytes; the whole buffer is zeroed, also on failure. A credential that
  // doesn't fit, or wouldn't read back, is an argument error naming "credential".
  static base::SecretBytes Write(const MachineCredential* credential, std::span<uint8_t> buffer);
  // The credential, or none when the bytes break any rule of the document.
  static std::optional<MachineCredential> Read(std::span<const uint8_t> document);
};

// The store in the system keychain (platform/keychain): service
// "com.qk.vrx.remote-desktop.daemon", account "machine-credential". The keychain is opened
// afresh for every operation.
class MachineCredentialKeychain : public IMachineCredentialStore {
 public:
  static constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";
  static constexpr const char* kService = "com.qk.vrx.remote-desktop.daemon";
  static constexpr const char* kAccount = "machine-credential";
  static constexpr const char* kLabel = "Tovan Remote Desktop machine credential";

  // A non-empty keychain path (else an argument error naming "keychainPath"); `owner` names
  // this program to the keychain (empty: the running executable).
  explicit MachineCredentialKeychain(std::string keychain_path, std::string owner = {});

  std::optional<MachineCredential> Read() override;
  void Write(const MachineCredential& credential) override;
  void Delete() override;

 private:
  std::unique_ptr<platform::keychain::Keychain> Open() const;
  std::string path_;
  std::string owner_;
};

}  // namespace trd::daemon::remote
