#include "daemon/remote/enrollment.h"

#include <openssl/crypto.h>

#include "base/asio_frame_warning.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/remote_contract.h"
#include "platform/network/network_interfaces.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
using host::interop::ArgumentException;

namespace {

constexpr std::size_t kRequestBuffer = 4096;

void CheckAccount(std::string_view account_sid) {
  if (account_sid.empty()) throw ArgumentException("accountSid");
}

void CheckKey(const std::optional<std::span<const uint8_t>>& key) {
  if (key && key->size() != AccessKey::kSize) {
    throw ArgumentException("An access key is 16 bytes.", "accessKey");
  }
}

bool SameToken(const BearerCredentialPtr& a, const BearerCredentialPtr& b) {
  if (!a || !b) return false;
  const std::string_view x = a->Token(), y = b->Token();
  return x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

bool SameKey(const std::optional<SessionKey>& a, const std::optional<SessionKey>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

void EnrollmentLog::Enrolled(const RegisteredDevice& device, bool replaced) {
  log_.Log<"LogEnrolled">(replaced, HostOf(device.Relay),
                          static_cast<int>(device.IceServers.size()), device.IceServersDropped);
}

void EnrollmentLog::OtherBackend(int kind, const std::optional<boost::urls::url>& kept,
                                 const std::optional<boost::urls::url>& own) {
  const std::string kept_text = kept ? AuthorityOf(*kept) : "not recorded";
  const std::string own_text = own ? AuthorityOf(*own) : "none";
  if (kind == 1) {
    log_.Log<"LogBackendNotRecorded">(own_text);
  } else if (kind == 2) {
    log_.Log<"LogNoBackendOfItsOwn">(kept_text);
  } else {
    log_.Log<"LogOtherBackend">(kept_text, own_text);
  }
}

Enrollment::Enrollment(std::shared_ptr<IMachineCredentialStore> store,
                       std::shared_ptr<IRegistrationApi> registration, const AgentInfo* agent,
                       CapabilitiesSource capabilities, NetworkSource network,
                       std::shared_ptr<support::IAuditTrail> audit,
                       std::shared_ptr<IEnrollmentLog> log)
    : store_(std::move(store)),
      registration_(std::move(registration)),
      capabilities_(std::move(capabilities)),
      network_(std::move(network)),
      audit_(std::move(audit)),
      log_(std::move(log)) {
  if (!store_) throw ArgumentException("store");
  if (agent == nullptr) throw ArgumentException("agent");
  if (!capabilities_) throw ArgumentException("capabilities");
  if (!network_) throw ArgumentException("network");
  if (!audit_) throw ArgumentException("audit");
  if (!log_) throw ArgumentException("log");
  agent_ = *agent;
  if (registration_) own_backend_ = registration_->Api();
}

// ---- reading ----

Enrollment::Reading Enrollment::Read() {
  try {
    return Reading{store_->Read(), true};
  } catch (const MachineCredentialStoreException& e) {
    if (e.Damaged()) {
      log_->Damaged(e);
      return Reading{std::nullopt, true};
    }
    log_->Unreadable(e);
    return Reading{std::nullopt, false};
  }
}

void Enrollment::Note(const std::optional<MachineCredential>& credential, bool completed) {
  const int state = !credential                       ? kNotEnrolled
                    : credential->IsFor(own_backend_) ? kEnrolled
                                                      : kOtherBackend;
  if (state == kOtherBackend && !(loaded_ && state_ == kOtherBackend)) {
    if (!own_backend_) {
      log_->OtherBackend(2, credential->Backend, own_backend_);
    } else if (!credential->Backend) {
      log_->OtherBackend(1, credential->Backend, own_backend_);
    } else {
      log_->OtherBackend(0, credential->Backend, own_backend_);
    }
  }
  state_ = state;
  loaded_ = completed;
  if (!completed) return;
  key_id_ = state == kEnrolled && credential->AccessKey
                ? std::optional<std::string>(credential->AccessKey->KeyIdHex())
                : std::nullopt;
  protected_ = state == kEnrolled && credential->IsProtected();
  device_id_ = credential ? std::optional<std::string>(credential->DeviceId) : std::nullopt;
}

int Enrollment::Loaded() {
  if (!loaded_) {
    Reading r = Read();
    Note(r.credential, r.completed);
  }
  return state_;
}

void Enrollment::Cache(const MachineCredential& credential) {
  state_ = kEnrolled;
  loaded_ = true;
  key_id_ = credential.AccessKey ? std::optional<std::string>(credential.AccessKey->KeyIdHex())
                                 : std::nullopt;
  protected_ = credential.IsProtected();
  device_id_ = credential.DeviceId;
}

pb::EnrollmentState Enrollment::State() {
  std::lock_guard lock(mutex_);
  switch (Loaded()) {
    case kEnrolled:
      return pb::ENROLLMENT_STATE_ENROLLED;
    case kOtherBackend:
      return pb::ENROLLMENT_STATE_OTHER_BACKEND;
    default:
      return pb::ENROLLMENT_STATE_UNENROLLED;
  }
}

std::optional<std::string> Enrollment::DeviceId() {
  std::lock_guard lock(mutex_);
  return Loaded() == kEnrolled ? device_id_ : std::nullopt;
}

std::optional<std::string> Enrollment::AccessKeyId() {
  std::lock_guard lock(mutex_);
  return Loaded() == kEnrolled ? key_id_ : std::nullopt;
}

bool Enrollment::AccessKeyProtected() {
  std::lock_guard lock(mutex_);
  return Loaded() == kEnrolled && protected_;
}

std::optional<MachineCredential> Enrollment::ReadEnrolled() {
  std::lock_guard lock(mutex_);
  Reading r = Read();
  Note(r.credential, r.completed);
  if (!r.completed) {
    throw RelayConnectionException("The machine credential couldn't be read just now.");
  }
  if (state_ != kEnrolled) return std::nullopt;
  return std::move(r.credential);
}

TRD_ASIO_FRAME_WARNING_OFF
asio::awaitable<std::optional<RelayAccess>> Enrollment::GetAccessAsync(base::CancellationToken) {
  const std::optional<MachineCredential> kept = ReadEnrolled();
  if (!kept) co_return std::nullopt;
  co_return RelayAccess::From(&*kept);
}
TRD_ASIO_FRAME_WARNING_ON

asio::awaitable<std::optional<AccessKeySetting>> Enrollment::GetAccessKeySettingAsync(
    base::CancellationToken) {
  const std::optional<MachineCredential> kept = ReadEnrolled();
  if (!kept) co_return std::nullopt;
  co_return AccessKeySetting{kept->Token, kept->IsProtected()};
}

// ---- enrolling ----

std::optional<AgentNetwork> Enrollment::Network() {
  try {
    AgentNetwork network = network_();
    if (network.MacAddresses.empty()) {
      log_->NetworkUnread("no interface has a MAC address a network card can have");
      return std::nullopt;
    }
    return network;
  } catch (const platform::network::NetworkInformationException& e) {
    log_->NetworkUnread(e.what());
    return std::nullopt;
  }
}

std::optional<bool> Enrollment::AccessKeyRequirement(bool key_given, bool removal) {
  if (key_given) return true;
  if (removal) return false;
  std::lock_guard lock(mutex_);
  try {
    std::optional<MachineCredential> kept = store_->Read();
    // The backend keeps its record while a key is kept for it.
    if (kept && kept->AccessKey && kept->IsFor(own_backend_)) return std::nullopt;
    return false;
  } catch (const MachineCredentialStoreException& e) {
    if (e.Damaged()) return false;
    return std::nullopt;
  }
}

asio::awaitable<pb::EnrollOutcome> Enrollment::EnrollAsync(
    std::string registration_token, std::string account_sid,
    std::optional<std::span<const uint8_t>> access_key, bool remove_access_key,
    base::CancellationToken cancel) {
  // The token is wiped whatever happens.
  struct WipeToken {
    std::string& t;
    ~WipeToken() { base::SecureZero(t); }
  } wipe_token{registration_token};
  CheckAccount(account_sid);
  CheckKey(access_key);
  if (access_key && remove_access_key) {
    throw ArgumentException("A key to keep and the key's removal can't both be asked for.",
                            "removeAccessKey");
  }
  if (!registration_ || !own_backend_) {
    log_->LogNotAvailable();
    co_return pb::ENROLL_OUTCOME_NOT_AVAILABLE;
  }
  if (!RemoteContract::IsRegistrationToken(registration_token)) {
    log_->LogTokenMalformed();
    co_return pb::ENROLL_OUTCOME_TOKEN_REJECTED;
  }
  if (busy_.exchange(1) == 1) {
    log_->LogBusy();
    co_return pb::ENROLL_OUTCOME_BUSY;
  }
  struct ClearBusy {
    std::atomic<int>& b;
    ~ClearBusy() { b.store(0); }
  } clear_busy{busy_};

  const AgentCapabilities capabilities = capabilities_();
  const std::optional<AgentNetwork> network = Network();
  const std::optional<bool> required =
      AccessKeyRequirement(access_key.has_value(), remove_access_key);
  base::SecretBytes buffer(kRequestBuffer);
  const base::SecretBytes body =
      RegistrationRequest::Write(registration_token, &agent_, capabilities,
                                 network ? &*network : nullptr, required, buffer.Span());
  base::SecureZero(registration_token);

  RegistrationReply reply = co_await registration_->RegisterAsync(body.Span(), cancel);
  if (!reply.Answered()) {
    if (reply.StatusCode == 201) {
      log_->LogAnswerInvalid("the answer broke off: " + *reply.Failure);
      co_return pb::ENROLL_OUTCOME_ANSWER_INVALID;
    }
    log_->LogUnreachable(*reply.Failure);
    co_return pb::ENROLL_OUTCOME_BACKEND_UNREACHABLE;
  }
  const RegistrationAnswer answer = RegistrationAnswer::Parse(reply.StatusCode, reply.Body.Span());
  reply.Body.Clear();
  co_return Conclude(answer, account_sid, access_key, remove_access_key);
}

pb::EnrollOutcome Enrollment::Conclude(const RegistrationAnswer& answer,
                                       std::string_view account_sid,
                                       std::optional<std::span<const uint8_t>> access_key,
                                       bool removal) {
  switch (answer.Kind) {
    case RegistrationAnswerKind::Registered:
      return Keep(*answer.Device, account_sid, access_key, removal);
    case RegistrationAnswerKind::Rejected:
      log_->LogRefused(answer.Rejection);
      switch (answer.Rejection) {
        case RegistrationRejection::TokenNotRedeemable:
          return pb::ENROLL_OUTCOME_TOKEN_REJECTED;
        case RegistrationRejection::DeviceRevoked:
          return pb::ENROLL_OUTCOME_DEVICE_REVOKED;
        case RegistrationRejection::TooManyRequests:
          return pb::ENROLL_OUTCOME_TOO_MANY_ATTEMPTS;
        case RegistrationRejection::WrongDevice:
          return pb::ENROLL_OUTCOME_WRONG_DEVICE;
        case RegistrationRejection::Malformed:
          return pb::ENROLL_OUTCOME_REQUEST_REFUSED;
      }
      return pb::ENROLL_OUTCOME_REQUEST_REFUSED;
    case RegistrationAnswerKind::Unavailable:
      log_->LogUnavailable(answer.Problem);
      return pb::ENROLL_OUTCOME_BACKEND_UNREACHABLE;
    case RegistrationAnswerKind::Invalid:
      break;
  }
  log_->LogAnswerInvalid(answer.Problem);
  return pb::ENROLL_OUTCOME_ANSWER_INVALID;
}

pb::EnrollOutcome Enrollment::Keep(const RegisteredDevice& device, std::string_view account_sid,
                                   std::optional<std::span<const uint8_t>> access_key,
                                   bool removal) {
  std::unique_lock lock(mutex_);
  const bool replaced = Loaded() != kNotEnrolled;
  std::optional<SessionKey> key;
  bool key_before = false;
  // A key kept for another device id: the new device id needs a new derivation, which only
  // the key itself could give, so the key goes (and is reported, never silently).
  bool key_dropped = false;
  MachineCredential credential;
  try {
    // The key kept with the own backend's credential of the same device id.
    auto unchanged = [&]() -> std::optional<SessionKey> {
      std::optional<MachineCredential> kept = store_->Read();
      if (!kept || !kept->IsFor(own_backend_) || !kept->AccessKey) return std::nullopt;
      if (kept->DeviceId != device.DeviceId) {
        key_dropped = true;
        return std::nullopt;
      }
      return kept->AccessKey;
    };
    if (removal && !access_key) {
      try {
        key_before = unchanged().has_value() || key_dropped;
      } catch (const MachineCredentialStoreException& e) {
        key_before = !e.Damaged();
      }
      key_dropped = false;
    } else if (access_key) {
      key = AccessKey::Derive(*access_key, device.DeviceId);
    } else {
      try {
        key = unchanged();
      } catch (const MachineCredentialStoreException& e) {
        if (!e.Damaged()) throw;
      }
    }
    credential = MachineCredential::From(&device, own_backend_);
    credential.AccessKey = key;
    credential.AccessKeyProtected = key.has_value();
    store_->Write(credential);
  } catch (const MachineCredentialStoreException& e) {
    lock.unlock();
    log_->NotKept(e);
    return pb::ENROLL_OUTCOME_NOT_KEPT;
  }
  Cache(credential);
  lock.unlock();
  changes_.Fire();

  log_->Enrolled(device, replaced);
  if (!access_key && key) log_->LogAccessKeyKept(key->KeyIdHex());
  if (device.AccessKeyRequired && *device.AccessKeyRequired != key.has_value()) {
    if (*device.AccessKeyRequired) {
      log_->LogRecordedRequiredWithoutKey();
    } else {
      log_->LogRecordedNotRequiredWithKey();
    }
  }
  Audited(
      support::DeviceEnrolled{std::string(account_sid), device.HostId, device.SiteId, replaced,
                              key ? std::optional<std::string>(key->KeyIdHex()) : std::nullopt});
  if ((removal && key_before) || key_dropped) {
    log_->LogAccessKeyRemoved();
    Audited(support::AccessKeyChanged{std::string(account_sid), std::nullopt});
  }
  return pb::ENROLL_OUTCOME_ENROLLED;
}

void Enrollment::Audited(support::AuditEvent event) {
  if (!audit_->Record(std::move(event))) log_->LogNotAudited();
}

// ---- the access key ----

pb::AccessKeyResponse Enrollment::SetAccessKey(std::optional<std::span<const uint8_t>> access_key,
                                               std::string_view account_sid, bool only_if_none,
                                               bool end_protection) {
  CheckAccount(account_sid);
  CheckKey(access_key);
  pb::AccessKeyResponse response;
  std::unique_lock lock(mutex_);
  std::optional<MachineCredential> kept;
  if (Loaded() == kEnrolled) {
    try {
      kept = store_->Read();
    } catch (const MachineCredentialStoreException& e) {
      lock.unlock();
      log_->AccessKeyNotKept(e);
      response.set_outcome(pb::ACCESS_KEY_OUTCOME_FAILED);
      return response;
    }
  }
  if (!kept) {
    lock.unlock();
    log_->LogAccessKeyNotEnrolled();
    response.set_outcome(pb::ACCESS_KEY_OUTCOME_NOT_ENROLLED);
    return response;
  }
  if (only_if_none && kept->IsProtected()) {
    lock.unlock();
    log_->LogAccessKeyAlreadySet();
    response.set_outcome(pb::ACCESS_KEY_OUTCOME_ALREADY_SET);
    return response;
  }
  std::optional<SessionKey> key;
  if (access_key) key = AccessKey::Derive(*access_key, kept->DeviceId);
  const bool protection = !end_protection && (kept->IsProtected() || key.has_value());
  MachineCredential updated = *kept;
  updated.AccessKey = key;
  updated.AccessKeyProtected = protection;
  try {
    store_->Write(updated);
  } catch (const MachineCredentialStoreException& e) {
    log_->AccessKeyNotKept(e);
    // The write may have landed before it failed: what is kept now decides.
    bool took = false;
    try {
      std::optional<MachineCredential> now = store_->Read();
      took = now && SameKey(now->AccessKey, key) && now->AccessKeyProtected == protection;
    } catch (const MachineCredentialStoreException&) {
    }
    if (!took) {
      response.set_outcome(pb::ACCESS_KEY_OUTCOME_FAILED);
      return response;
    }
  }
  Cache(updated);
  lock.unlock();
  changes_.Fire();

  const std::optional<std::string> key_id =
      key ? std::optional<std::string>(key->KeyIdHex()) : std::nullopt;
  Audited(support::AccessKeyChanged{std::string(account_sid), key_id});
  if (key) {
    log_->LogAccessKeySet(*key_id);
    response.set_outcome(pb::ACCESS_KEY_OUTCOME_SET);
    response.set_key_id(*key_id);
  } else {
    log_->LogAccessKeyRemoved();
    if (end_protection) log_->LogAccessKeyProtectionEnded();
    response.set_outcome(pb::ACCESS_KEY_OUTCOME_REMOVED);
  }
  return response;
}

pb::AccessKeyResponse Enrollment::SetAccessKeyIfNone(std::span<const uint8_t> access_key,
                                                     std::string_view account_sid) {
  return SetAccessKey(access_key, account_sid, true, false);
}

// ---- forgetting ----

int Enrollment::Forget(const RelayAccess& access) {
  std::unique_lock lock(mutex_);
  try {
    std::optional<MachineCredential> kept = store_->Read();
    if (!kept || !SameToken(kept->Token, access.Credential)) {
      lock.unlock();
      log_->LogForgetSkipped();
      return 1;
    }
    store_->Delete();
  } catch (const MachineCredentialStoreException& e) {
    lock.unlock();
    log_->NotForgotten(e);
    return 2;
  }
  Note(std::nullopt, true);
  lock.unlock();
  changes_.Fire();
  log_->LogForgotten();
  audit_->Record(support::DeviceRemoved{});
  return 0;
}

}  // namespace trd::daemon::remote
