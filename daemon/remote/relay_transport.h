// The relay's WebSocket: `RelayTransport` opens it at the address of the machine credential
// ("wss" only, the server's chain and name verified as every client of the daemon verifies
// them) with the bearer token and the daemon's User-Agent; `RelaySocket` is the open
// connection.
//
// One JSON text frame per WebSocket message in each direction, at most 64 KiB: a binary
// message makes the daemon close with 1003, a larger one with 1009. Sends go one at a time,
// each within 10 s (a send stuck longer aborts the connection); the daemon's Close is sent
// within 2 s, and the connection dropped as soon as it went out, without waiting for the
// relay's answer.
// The "unheard" watchdog gives up on a connection over which nothing at all has arrived for a
// limit the caller chooses: every byte read from the TCP connection, below TLS (data, pings
// and pongs alike), stamps the connection's `RelayHearing`. Every 30 s the daemon sends an
// unsolicited Pong, which needs no answer.
//
// Every failure reaches the caller as a `RelayConnectionException` with a fixed sentence; a
// cancellation by the caller ends a call as cancelled, never as a connection failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/cancellation.h"
#include "daemon/host/agent_version.h"
#include "daemon/host/clock.h"
#include "daemon/remote/relay_access.h"

namespace trd::daemon::remote {

// What the relay client needs of an open connection.
class IRelayConnection {
 public:
  virtual ~IRelayConnection() = default;
  // One received text message (possibly empty), or none: the relay closed the connection.
  virtual boost::asio::awaitable<std::optional<std::vector<uint8_t>>> ReceiveAsync(
      std::chrono::nanoseconds unheard_limit, base::CancellationToken cancel) = 0;
  // Sends one finished frame as one text message.
  virtual boost::asio::awaitable<void> SendAsync(std::span<const uint8_t> frame,
                                                 base::CancellationToken cancel) = 0;
  // Sends a Close with `code` if the connection is open, then drops the connection; never fails.
  virtual boost::asio::awaitable<void> CloseAsync(uint16_t code) = 0;
  // The close code the relay sent, once a receive returned no message; none without a code.
  virtual std::optional<int> CloseStatus() const = 0;
  // Closes with 1000 and releases the connection.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

class IRelayTransport {
 public:
  virtual ~IRelayTransport() = default;
  // An open connection, or a RelayConnectionException. A missing access is an argument error
  // "access".
  virtual boost::asio::awaitable<std::shared_ptr<IRelayConnection>> ConnectAsync(
      const RelayAccess* access, base::CancellationToken cancel) = 0;
};

// The time the connection last heard from the relay, on the clock's monotonic time.
class RelayHearing {
 public:
  explicit RelayHearing(std::shared_ptr<const host::IClock> clock)
      : clock_(std::move(clock)), last_(Now()) {}
  void Heard() { last_.store(Now(), std::memory_order_release); }
  host::IClock::Monotonic LastHeard() const {
    return host::IClock::Monotonic(
        host::IClock::Monotonic::duration(last_.load(std::memory_order_acquire)));
  }
  const host::IClock& Clock() const { return *clock_; }

 private:
  int64_t Now() const { return clock_->MonotonicNow().time_since_epoch().count(); }
  std::shared_ptr<const host::IClock> clock_;
  std::atomic<int64_t> last_;
};

class RelayTransport final : public IRelayTransport {
 public:
  static constexpr std::chrono::seconds kConnectLimit{30};

  // The User-Agent is the backend clients' (product/version, then the platform and
  // architecture).
  RelayTransport(const host::AgentVersion& version, int platform,
                 std::shared_ptr<const host::IClock> clock);
  ~RelayTransport() override;

  boost::asio::awaitable<std::shared_ptr<IRelayConnection>> ConnectAsync(
      const RelayAccess* access, base::CancellationToken cancel) override;

  const std::string& UserAgent() const { return user_agent_; }

  // "The relay refused the connection: HTTP 429, asked to wait 30 s." (without a delay, just
  // the status).
  static std::string Refused(int status, std::optional<std::chrono::nanoseconds> retry_after);
  // The delay a 429 or 503 answer asks for with a single delta-seconds Retry-After.
  static std::optional<std::chrono::seconds> RetryAfterOf(
      int status, const boost::beast::http::fields* headers);

 private:
  struct Tls;
  std::string user_agent_;
  std::shared_ptr<const host::IClock> clock_;
  std::shared_ptr<Tls> tls_;
};

}  // namespace trd::daemon::remote
