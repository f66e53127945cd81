#include "daemon/remote/machine_credential.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/base64.h"
#include "daemon/remote/remote_contract.h"
#include "platform/keychain/keychain.h"

namespace trd::daemon::remote {

using base::json::JsonValue;
using host::interop::ArgumentException;
using platform::keychain::Keychain;
using platform::keychain::KeychainStatus;

namespace {
constexpr std::size_t kMaxToken = 4096;
constexpr std::size_t kMaxAddress = 2048;
}  // namespace

bool MachineCredential::IsFor(const std::optional<boost::urls::url>& backend) const {
  return Backend.has_value() && backend.has_value() &&
         AbsoluteForm(*Backend) == AbsoluteForm(*backend);
}

MachineCredential MachineCredential::From(const RegisteredDevice* device,
                                          const std::optional<boost::urls::url>& backend) {
  if (device == nullptr) throw ArgumentException("device");
  if (!backend) throw ArgumentException("backend");
  MachineCredential c;
  c.DeviceId = device->DeviceId;
  c.HostId = device->HostId;
  c.SiteId = device->SiteId;
  c.Token = device->Token;
  c.IssuedAt = device->IssuedAt;
  c.Relay = device->Relay;
  c.IceServers = device->IceServers;
  c.Backend = backend;
  return c;
}

std::string LogText(const MachineCredential& c) {
  return "MachineCredential { IssuedAt = " + (c.IssuedAt ? c.IssuedAt->RoundTrip() : "none") +
         ", Relay = " + HostOf(c.Relay) + ", IceServers = " + std::to_string(c.IceServers.size()) +
         ", Backend = " + (c.Backend ? AuthorityOf(*c.Backend) : "not recorded") +
         ", AccessKey = " + (c.AccessKey ? c.AccessKey->KeyIdHex() : "none") + " }";
}

// ---- the document ----

namespace {

void WriteServers(FixedBufferWriter& w, const std::vector<IceServer>& servers) {
  using base::json::WriteJsonString;
  w.Append("[");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i) w.Append(",");
    w.Append("{\"urls\":[");
    for (std::size_t u = 0; u < servers[i].Urls.size(); ++u) {
      if (u) w.Append(",");
      WriteJsonString(w, servers[i].Urls[u]);
    }
    w.Append("]");
    if (servers[i].Username) {
      w.Append(",\"username\":");
      WriteJsonString(w, *servers[i].Username);
    }
    if (servers[i].Credential) {
      w.Append(",\"credential\":");
      WriteJsonString(w, servers[i].Credential->View());
    }
    w.Append("}");
  }
  w.Append("]");
}

void WriteDocument(FixedBufferWriter& w, const MachineCredential& c) {
  using base::json::WriteJsonString;
  w.Append(c.AccessKey ? "{\"version\":3" : "{\"version\":2");
  w.Append(",\"deviceId\":");
  WriteJsonString(w, c.DeviceId);
  if (c.HostId) {
    w.Append(",\"hostId\":");
    WriteJsonString(w, *c.HostId);
  }
  if (c.SiteId) {
    w.Append(",\"siteId\":");
    WriteJsonString(w, *c.SiteId);
  }
  w.Append(",\"token\":");
  WriteJsonString(w, c.Token ? c.Token->Token() : std::string_view());
  if (c.IssuedAt) {
    w.Append(",\"issuedAt\":");
    WriteJsonString(w, c.IssuedAt->RoundTrip());
  }
  w.Append(",\"relayUrl\":");
  WriteJsonString(w, c.Relay.buffer());
  w.Append(",\"iceServers\":");
  WriteServers(w, c.IceServers);
  if (c.Backend) {
    w.Append(",\"backend\":");
    WriteJsonString(w, AbsoluteForm(*c.Backend));
  }
  if (c.AccessKey) {
    w.Append(",\"accessKey\":{\"keyId\":");
    WriteJsonString(w, Base64Encode(c.AccessKey->KeyId).View());
    w.Append(",\"macKey\":");
    WriteJsonString(w, Base64Encode(c.AccessKey->MacKey).View());
    w.Append("}");
  }
  if (c.IsProtected()) w.Append(",\"accessKeyProtected\":true");
  w.Append("}");
}

std::optional<std::string_view> StringMember(const JsonValue& o, std::string_view name) {
  const JsonValue* v = o.Find(name);
  return v ? RemoteContract::StringOf(*v) : std::nullopt;
}

// A strict server: any flaw refuses the whole document.
std::optional<IceServer> ReadStrictServer(const JsonValue& e) {
  if (!e.IsObject()) return std::nullopt;
  const JsonValue* urls = e.Find("urls");
  if (!urls || !urls->IsArray() || urls->Items().empty() ||
      urls->Items().size() > IceServerList::kMaxUrls) {
    return std::nullopt;
  }
  IceServer s;
  for (const JsonValue& u : urls->Items()) {
    const auto text = RemoteContract::StringOf(u);
    if (!text || !RemoteContract::IsIceUrl(*text)) return std::nullopt;
    s.Urls.emplace_back(*text);
  }
  if (e.Find("username")) {
    const auto user = StringMember(e, "username");
    if (!RemoteContract::IsHeaderToken(user, IceServerList::kMaxUsername)) return std::nullopt;
    s.Username = std::string(*user);
  }
  if (e.Find("credential")) {
    const auto secret = StringMember(e, "credential");
    if (!RemoteContract::IsHeaderToken(secret, IceServerList::kMaxCredential)) return std::nullopt;
    s.Credential = base::SecretText(*secret);
  }
  return s;
}

std::optional<boost::urls::url> ReadBackend(std::string_view text) {
  if (text.size() > kMaxAddress) return std::nullopt;
  const auto url = ParseAbsoluteAddress(text);
  if (!url || !RemoteContract::IsBaseAddress(*url, true)) return std::nullopt;
  if (AbsoluteForm(*url) != text) return std::nullopt;
  return boost::urls::url(*url);
}

template <std::size_t N>
bool ReadKeyBytes(const JsonValue& o, std::string_view name, std::array<uint8_t, N>& out) {
  const auto text = StringMember(o, name);
  if (!text) return false;
  const std::optional<base::SecretBytes> bytes = Base64Decode(*text);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->data(), bytes->data() + N, out.begin());
  return true;
}

}  // namespace

base::SecretBytes MachineCredentialFormat::Write(const MachineCredential* credential,
                                                 std::span<uint8_t> buffer) {
  struct Wipe {
    std::span<uint8_t> b;
    ~Wipe() { base::SecureZero(b); }
  } wipe{buffer};
  if (credential == nullptr) throw ArgumentException("credential");
  FixedBufferWriter w(buffer);
  try {
    WriteDocument(w, *credential);
  } catch (const BufferTooSmallException&) {
    std::throw_with_nested(
        ArgumentException("Not a credential this format can keep: it is too long.", "credential"));
  }
  if (!Read(w.Written())) {
    throw ArgumentException("Not a credential this format can keep: it wouldn't read back.",
                            "credential");
  }
  return base::SecretBytes(w.Written());
}

std::optional<MachineCredential> MachineCredentialFormat::Read(std::span<const uint8_t> document) {
  if (document.empty() || document.size() > kMaxDocument) return std::nullopt;
  const std::optional<JsonValue> root =
      base::json::ParseStrictJson(document, RemoteContract::kDocumentOptions);
  if (!root || !root->IsObject()) return std::nullopt;
  const JsonValue& o = *root;
  MachineCredential c;

  const JsonValue* version_value = o.Find("version");
  const std::optional<int64_t> version = version_value ? version_value->Int64() : std::nullopt;
  if (!version || *version < 1 || *version > 3) return std::nullopt;

  const JsonValue* backend = o.Find("backend");
  if (*version == 1) {
    if (backend) return std::nullopt;
  } else {
    const auto text = backend ? RemoteContract::StringOf(*backend) : std::nullopt;
    if (!text) return std::nullopt;
    c.Backend = ReadBackend(*text);
    if (!c.Backend) return std::nullopt;
  }

  const auto device = StringMember(o, "deviceId");
  if (!RemoteContract::IsDeviceId(device)) return std::nullopt;
  c.DeviceId = std::string(*device);
  for (auto [name, field] : {std::pair{"hostId", &c.HostId}, {"siteId", &c.SiteId}}) {
    if (!o.Find(name)) continue;
    const auto text = StringMember(o, name);
    if (!RemoteContract::IsOpaqueId(text)) return std::nullopt;
    *field = std::string(*text);
  }
  const auto token = StringMember(o, "token");
  if (!RemoteContract::IsHeaderToken(token, kMaxToken)) return std::nullopt;
  c.Token = std::make_shared<const BearerCredential>(*token);
  if (o.Find("issuedAt")) {
    c.IssuedAt = RemoteContract::TryTime(StringMember(o, "issuedAt"));
    if (!c.IssuedAt) return std::nullopt;
  }
  std::optional<boost::urls::url> relay = RelayAddressOf(StringMember(o, "relayUrl"));
  if (!relay) return std::nullopt;
  c.Relay = std::move(*relay);

  const JsonValue* servers = o.Find("iceServers");
  if (!servers || !servers->IsArray() || servers->Items().size() > IceServerList::kMaxServers) {
    return std::nullopt;
  }
  for (const JsonValue& e : servers->Items()) {
    std::optional<IceServer> s = ReadStrictServer(e);
    if (!s) return std::nullopt;
    c.IceServers.push_back(std::move(*s));
  }

  const JsonValue* key = o.Find("accessKey");
  if (*version < 3) {
    if (key) return std::nullopt;
  } else {
    if (!key || !key->IsObject()) return std::nullopt;
    SessionKey session;
    session.DeviceId = c.DeviceId;
    if (!ReadKeyBytes(*key, "keyId", session.KeyId) ||
        !ReadKeyBytes(*key, "macKey", session.MacKey)) {
      return std::nullopt;
    }
    c.AccessKey = std::move(session);
  }
  if (const JsonValue* protection = o.Find("accessKeyProtected")) {
    const std::optional<bool> flag = protection->Bool();
    if (!flag) return std::nullopt;
    c.AccessKeyProtected = *flag;
  }
  return c;
}

// ---- the keychain store ----

namespace {

using Status = KeychainStatus;

std::string WithStatus(std::string_view text, Status status) {
  return std::string(text) + " (OSStatus " + std::to_string(static_cast<int32_t>(status)) + ").";
}

[[noreturn]] void Fail(std::string_view text, Status status, bool damaged = false) {
  throw MachineCredentialStoreException(WithStatus(text, status), damaged);
}

// After a failing call: a locked keychain is the failure, with that call's status.
void ThrowIfLocked(const Keychain& keychain, Status failed) {
  uint32_t status = 0;
  if (keychain.GetStatus(status) == Status::Success &&
      (status & platform::keychain::kUnlockedStatus) == 0) {
    Fail("The keychain is locked", failed);
  }
}

const platform::keychain::ItemQuery kItem{MachineCredentialKeychain::kService,
                                          MachineCredentialKeychain::kAccount};

}  // namespace

MachineCredentialKeychain::MachineCredentialKeychain(std::string keychain_path, std::string owner)
    : path_(std::move(keychain_path)), owner_(std::move(owner)) {
  if (path_.empty()) throw ArgumentException("keychainPath");
}

std::unique_ptr<Keychain> MachineCredentialKeychain::Open() const {
  std::unique_ptr<Keychain> keychain;
  const Status opened = Keychain::Open(path_, keychain, owner_);
  if (opened != Status::Success) Fail("The keychain couldn't be opened", opened);
  uint32_t status = 0;
  const Status read = keychain->GetStatus(status);
  if (read != Status::Success) Fail("The keychain isn't there", read);
  return keychain;
}

std::optional<MachineCredential> MachineCredentialKeychain::Read() {
  const std::unique_ptr<Keychain> keychain = Open();
  base::SecretBytes data;
  const Status copied = keychain->CopyData(kItem, data);
  if (copied == Status::ItemNotFound) return std::nullopt;
  if (copied == Status::InteractionNotAllowed || copied == Status::AuthFailed) {
    ThrowIfLocked(*keychain, copied);
    Fail("The kept credential can't be read by this daemon", copied, true);
  }
  if (copied != Status::Success) Fail("The keychain couldn't be read", copied);
  std::optional<MachineCredential> credential = MachineCredentialFormat::Read(data.Span());
  data.Clear();
  if (!credential) throw MachineCredentialStoreException("The kept credential is damaged.", true);
  return credential;
}

void MachineCredentialKeychain::Write(const MachineCredential& credential) {
  base::SecretBytes document;
  {
    base::SecretBytes buffer(MachineCredentialFormat::kMaxDocument);
    try {
      document = MachineCredentialFormat::Write(&credential, buffer.Span());
    } catch (const ArgumentException&) {
      std::throw_with_nested(
          MachineCredentialStoreException("Not a credential this store can keep.", false));
    }
  }
  const std::unique_ptr<Keychain> keychain = Open();
  Status written = keychain->Update(kItem, document.Span());
  if (written == Status::ItemNotFound) written = keychain->Add(kItem, kLabel, document.Span());
  if (written != Status::Success) {
    ThrowIfLocked(*keychain, written);
    Fail("The credential couldn't be kept", written);
  }
  // Read back: an item that another program owns takes the data but never gives it out.
  base::SecretBytes back;
  const Status copied = keychain->CopyData(kItem, back);
  const bool same = copied == Status::Success && back.size() == document.size() &&
                    CRYPTO_memcmp(back.data(), document.data(), back.size()) == 0;
  back.Clear();
  if (!same) {
    throw MachineCredentialStoreException(
        "The credential was written where this daemon can't read it back (OSStatus " +
            std::to_string(static_cast<int32_t>(copied)) +
            "): the item belongs to another program or build, and only root can remove it.",
        false);
  }
}

void MachineCredentialKeychain::Delete() {
  const std::unique_ptr<Keychain> keychain = Open();
  const Status deleted = keychain->Delete(kItem);
  if (deleted == Status::Success || deleted == Status::ItemNotFound) return;
  ThrowIfLocked(*keychain, deleted);
  Fail("The credential couldn't be deleted", deleted);
}

}  // namespace trd::daemon::remote
