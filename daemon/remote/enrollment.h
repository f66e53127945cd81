// The daemon's single owner of the machine credential and of the enrollment state.
//
// It enrolls the machine with the backend's registration API by an install token, keeps the
// resulting credential in the store, sets, replaces and removes the access key kept with it,
// forgets the credential when the relay says the device was removed, and tells the rest of
// the daemon whether the machine is enrolled, under which device id, with which access key id,
// whether sessions must prove a key, and with which relay access to connect.
//
// One lock serialises every store operation and every change of the cached values; the
// registration request itself runs outside the lock, guarded by a busy flag, so status queries
// and relay work go on during an enrollment, and a second enrollment is refused at once. Every
// change fires the change signal after the lock is released; its waiters resume on their own
// executors.
//
// A store failure never escapes an operation: it becomes one of the results below. Argument
// errors escape.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "base/one_shot.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/backend_clients.h"
#include "daemon/remote/enrollment_log.h"
#include "daemon/remote/machine_credential.h"
#include "daemon/remote/registration_contract.h"
#include "daemon/remote/relay_access.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::remote {

namespace pb = tovanremotedesktop::ipc::v1;

// What the relay client uses of the enrollment.
class IRelayEnrollment {
 public:
  virtual ~IRelayEnrollment() = default;
  // The access of the kept credential of this daemon's backend, or none when not enrolled.
  // Throws RelayConnectionException "The machine credential couldn't be read just now." when
  // the store can't be read just now. Completes at once.
  virtual boost::asio::awaitable<std::optional<RelayAccess>> GetAccessAsync(
      base::CancellationToken cancel) = 0;
  // 0 forgotten, 1 skipped (the kept credential is another one), 2 failed (try again later).
  virtual int Forget(const RelayAccess& access) = 0;
  // The signal of the next change of the kept credential.
  virtual base::OneShot NextChange() const = 0;
};

class Enrollment final : public IRelayEnrollment {
 public:
  using CapabilitiesSource = std::function<AgentCapabilities()>;
  // The machine's network description; may throw platform::network::NetworkInformationException.
  using NetworkSource = std::function<AgentNetwork()>;

  // Every argument but the registration API is required (argument errors "store", "agent",
  // "capabilities", "network", "audit", "log").
  Enrollment(std::shared_ptr<IMachineCredentialStore> store,
             std::shared_ptr<IRegistrationApi> registration, const AgentInfo* agent,
             CapabilitiesSource capabilities, NetworkSource network,
             std::shared_ptr<support::IAuditTrail> audit, std::shared_ptr<IEnrollmentLog> log);

  // ENROLLMENT_STATE_UNENROLLED, _ENROLLED or _OTHER_BACKEND.
  pb::EnrollmentState State();
  // While enrolled: the device id, the lower-case hex key id, whether sessions must prove a
  // key. Otherwise none, none and false.
  std::optional<std::string> DeviceId();
  std::optional<std::string> AccessKeyId();
  bool AccessKeyProtected();

  base::OneShot NextChange() const override { return changes_.Next(); }
  boost::asio::awaitable<void> NextChangeAsync(base::CancellationToken cancel = {}) const {
    return NextChange().WaitAsync(std::move(cancel));
  }

  boost::asio::awaitable<std::optional<RelayAccess>> GetAccessAsync(
      base::CancellationToken cancel) override;
  // The setting the access-key report sends, when enrolled; throws RelayConnectionException
  // like GetAccessAsync.
  boost::asio::awaitable<std::optional<AccessKeySetting>> GetAccessKeySettingAsync(
      base::CancellationToken cancel);

  // An enrollment with `registration_token` for the caller `account_sid`, keeping `access_key`
  // (16 bytes) or removing the one kept. Answers an EnrollOutcome.
  boost::asio::awaitable<pb::EnrollOutcome> EnrollAsync(
      std::string registration_token, std::string account_sid,
      std::optional<std::span<const uint8_t>> access_key, bool remove_access_key,
      base::CancellationToken cancel);

  // Sets, replaces or removes the access key (none: remove), optionally only while the device
  // isn't protected, optionally ending the protection.
  pb::AccessKeyResponse SetAccessKey(std::optional<std::span<const uint8_t>> access_key,
                                     std::string_view account_sid, bool only_if_none,
                                     bool end_protection);
  pb::AccessKeyResponse SetAccessKeyIfNone(std::span<const uint8_t> access_key,
                                           std::string_view account_sid);

  int Forget(const RelayAccess& access) override;

  // The network description registration sends, or none (logged) when it has no address or
  // can't be read.
  std::optional<AgentNetwork> Network();

 private:
  enum : int { kNotEnrolled = 0, kEnrolled = 1, kOtherBackend = 2 };
  struct Reading {
    std::optional<MachineCredential> credential;
    bool completed = false;
  };

  // All under mutex_.
  Reading Read();
  void Note(const std::optional<MachineCredential>& credential, bool completed);
  int Loaded();
  // A fresh reading, noted: the own backend's credential, none when not enrolled; throws
  // RelayConnectionException when the store can't be read just now. Takes the lock.
  std::optional<MachineCredential> ReadEnrolled();
  void Cache(const MachineCredential& credential);

  pb::EnrollOutcome Conclude(const RegistrationAnswer& answer, std::string_view account_sid,
                             std::optional<std::span<const uint8_t>> access_key, bool removal);
  pb::EnrollOutcome Keep(const RegisteredDevice& device, std::string_view account_sid,
                         std::optional<std::span<const uint8_t>> access_key, bool removal);
  std::optional<bool> AccessKeyRequirement(bool key_given, bool removal);
  void Audited(support::AuditEvent event);

  std::shared_ptr<IMachineCredentialStore> store_;
  std::shared_ptr<IRegistrationApi> registration_;
  std::optional<boost::urls::url> own_backend_;
  AgentInfo agent_;
  CapabilitiesSource capabilities_;
  NetworkSource network_;
  std::shared_ptr<support::IAuditTrail> audit_;
  std::shared_ptr<IEnrollmentLog> log_;

  std::mutex mutex_;
  base::SignalSeries changes_;
  int state_ = kNotEnrolled;
  bool loaded_ = false;
  std::optional<std::string> key_id_;
  std::optional<std::string> device_id_;
  bool protected_ = false;
  std::atomic<int> busy_{0};
};

}  // namespace trd::daemon::remote
