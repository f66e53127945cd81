// What the enrollment, the relay transport and the relay client share: `RelayAccess` (what a
// relay connection is made with), `RelayConnectionException` (the one failure of a relay
// connection, and of a credential that can't be read just now) and `RelayWelcomes` (the signal
// of each relay welcome, which the access-key report waits on).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/cancellation.h"
#include "base/one_shot.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/registration_contract.h"

namespace trd::daemon::remote {

struct MachineCredential;

struct RelayAccess {
  boost::urls::url Relay;             // "wss", as the relay address rule admits
  BearerCredentialPtr Credential;     // sent when connecting
  std::vector<IceServer> IceServers;  // for sessions whose request names none
  std::optional<SessionKey> AccessKey;
  // The device the credential was issued to: the relay's welcome must name it.
  std::string DeviceId;

  // The access of a kept credential; a missing one is an argument error "credential".
  static RelayAccess From(const MachineCredential* credential);
  // All fields equal, the credential by identity.
  friend bool operator==(const RelayAccess& a, const RelayAccess& b);
};
// "RelayAccess { Relay = <host>, IceServers = <n>, AccessKey = kept|none }".
std::string LogText(const RelayAccess& access);

bool operator==(const IceServer& a, const IceServer& b);

class RelayConnectionException : public std::runtime_error {
 public:
  explicit RelayConnectionException(const std::string& message) : std::runtime_error(message) {}
  RelayConnectionException(const std::string& message, std::exception_ptr inner)
      : std::runtime_error(message), inner_(std::move(inner)) {}
  RelayConnectionException(const std::string& message, int status_code,
                           std::optional<std::chrono::seconds> retry_after)
      : std::runtime_error(message), status_code_(status_code), retry_after_(retry_after) {}

  // The HTTP status of a refused connection (401: the credential was refused).
  std::optional<int> StatusCode() const { return status_code_; }
  // The wait the relay asked for.
  std::optional<std::chrono::seconds> RetryAfter() const { return retry_after_; }
  const std::exception_ptr& Inner() const { return inner_; }

 private:
  std::exception_ptr inner_;
  std::optional<int> status_code_;
  std::optional<std::chrono::seconds> retry_after_;
};

// The signal of each relay welcome, shared by the relay client and the access-key report.
class RelayWelcomes {
 public:
  // The signal that completes at the next welcome.
  base::OneShot Next() const { return series_.Next(); }
  boost::asio::awaitable<void> NextAsync(base::CancellationToken cancel = {}) const {
    return Next().WaitAsync(std::move(cancel));
  }
  // A welcome arrived: a fresh signal replaces the current one, which then completes.
  void Welcomed() { series_.Fire(); }

 private:
  base::SignalSeries series_;
};

}  // namespace trd::daemon::remote
