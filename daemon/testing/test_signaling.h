// Test code only: the part of the test host that plays the relay and the local side.
//
// It serves one client at a time on a Unix socket of the test's own (JSON lines both ways) and
// turns the client's requests into what the relay, the indicator and the companion would do:
//   {"op":"request","sessionId":..,"viewerId":..,"name":..,"operations":["view",..]}
//       starts a session through the daemon's ViewerSessionStarter, one at a time (another
//       request while one runs is declined as busy, as the relay's router does);
//   {"op":"answer","sdp":..}, {"op":"candidate","candidate":..,"mid":..}
//       the viewer's answer and candidates for the running session;
//   {"op":"end","reason":"ViewerLeft","detail":..}   the relay ends the running session;
//   {"op":"localClipboard","text":..} or {"op":"localClipboard","fill":"a","units":n}
//       text copied at the machine (ClipboardRelay.FromLocal);
//   {"op":"stop","account":..}, {"op":"close","session":n,"account":..},
//   {"op":"reopen","session":n,"account":..}         the local Stop, Close and Reopen.
// Events to the client: {"ev":"ready"}, {"ev":"declined","reason":..,"retryMs":..},
// {"ev":"offer","sdp":..}, {"ev":"candidate",..}, {"ev":"ended","reason":..} (the session's
// signaling), {"ev":"started","running":bool}, {"ev":"gone"} (the ended callback),
// {"ev":"fromLocal","taken":bool} and {"ev":"local","units":n,"head":..,"tail":..} (text the
// session put on the local clipboard).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/composition.h"
#include "daemon/host/service_host.h"

namespace trd::daemon::testing {

class TestSignalingService final : public host::BackgroundService {
 public:
  static constexpr const char* kSocketVariable = "TRD_TEST_SIGNALING";
  static constexpr const char* kDefaultSocket = "/var/db/trd-test-signaling.sock";

  TestSignalingService(boost::asio::any_io_executor executor, RemoteSessionParts parts,
                       std::string socket_path);
  std::string_view Name() const override { return "TestSignalingService"; }

  // Writes one event line to the connected client, if any.
  void Emit(const std::string& line);

  // Shared with the session's signaling and the local clipboard.
  struct State;

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  boost::asio::awaitable<void> Serve(boost::asio::local::stream_protocol::socket socket,
                                     base::CancellationToken stopping);
  boost::asio::awaitable<void> Handle(std::string line);

  RemoteSessionParts parts_;
  std::string socket_path_;
  std::shared_ptr<State> state_;
};

}  // namespace trd::daemon::testing
