#include "agent/app/testing/daemon_channel.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/ipc/helper_channel.h"

namespace trd::agent::app::testing {
namespace {

namespace asio = boost::asio;
using daemon::ipc::HelperChannel;

class Run final : public DaemonChannelRun {
 public:
  Run(int fd, std::function<void(const tovanremotedesktop::ipc::v1::HelperToService&)> onMessage,
      std::function<void(std::string)> onEnd)
      : socket_(io_) {
    socket_.assign(asio::local::stream_protocol(), fd);
    asio::co_spawn(io_, Serve(std::move(onMessage), std::move(onEnd)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Run() override {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      socket_.shutdown(asio::socket_base::shutdown_both, ignored);
      socket_.close(ignored);
    });
    thread_.join();
  }

 private:
  asio::awaitable<void> Serve(
      std::function<void(const tovanremotedesktop::ipc::v1::HelperToService&)> onMessage,
      std::function<void(std::string)> onEnd) {
    std::string end;
    try {
      const auto accept = co_await HelperChannel::AcceptAsync(
          socket_, socket_, [] { return daemon::ipc::CallerCheck::Allowed; },
          HelperChannel::kHandshakeTimeout, {});
      if (accept.Outcome != daemon::ipc::ChannelAcceptOutcome::Accepted) {
        end = "handshake " + std::to_string(static_cast<int>(accept.Outcome));
      } else {
        const auto ended = co_await HelperChannel::ReadAsync(
            socket_,
            [onMessage](const tovanremotedesktop::ipc::v1::HelperToService& m,
                        base::CancellationToken) -> asio::awaitable<void> {
              onMessage(m);
              co_return;
            },
            HelperChannel::kLivenessTimeout, {});
        end = std::string(daemon::ipc::LogName(ended.Reason));
      }
    } catch (const std::exception& e) {
      end = std::string("failed: ") + e.what();
    }
    onEnd(end);
  }

  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DaemonChannelRun> DaemonChannelRun::Start(
    int fd, std::function<void(const tovanremotedesktop::ipc::v1::HelperToService&)> onMessage,
    std::function<void(std::string)> onEnd) {
  return std::make_unique<Run>(fd, std::move(onMessage), std::move(onEnd));
}

}  // namespace trd::agent::app::testing
