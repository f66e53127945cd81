#include "indicator/testing/indicator_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "daemon/host/socket_directory.h"
#include "daemon/ipc/frame_stream.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/ipc/socket_listener.h"
#include "platform/launchd/audit_sessions.h"

namespace trd::indicator::testing {

namespace asio = boost::asio;
namespace ipc = trd::daemon::ipc;

struct IndicatorDaemon::State {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<ipc::SocketListener> listener;

  mutable std::mutex lock;
  std::condition_variable changed;
  int accepted = 0;
  int fd = -1;  // the connection being served
  std::deque<pb::IndicatorToService> messages;
  std::function<void(const pb::IndicatorToService&)> handler;
};

IndicatorDaemon::IndicatorDaemon(const std::string& directory, uint32_t indicatorUser)
    : state_(std::make_shared<State>()) {
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  ::chmod(directory.c_str(), 0755);
  auto socketDirectory = daemon::host::SocketDirectory::Open(directory, 0);
  // As the daemon places its peers: by the records of what the service manager's stand-ins
  // started into a session (a test's indicator records itself the way "launchctl asuser" does).
  ipc::SocketPeers::SetProcessSessionSource([](int32_t pid, uint64_t start_time) {
    return platform::launchd::AuditSessions::Of(pid, start_time,
                                                platform::launchd::AuditSessionRegistry());
  });
  State& s = *state_;
  s.work.emplace(s.io.get_executor());
  for (int i = 0; i < 2; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  std::weak_ptr<State> weak = state_;
  s.listener = ipc::SocketListener::Start(
      s.io.get_executor(), socketDirectory, ipc::IpcChannel::Indicator,
      [indicatorUser](const ipc::SocketCaller& caller) {
        return ipc::SocketChannelPolicy::CheckIndicator(caller, indicatorUser,
                                                        caller.AuditSessionId);
      },
      [weak, indicatorUser](ipc::UnixSocket& socket, ipc::SocketCaller caller,
                            base::CancellationToken token) -> asio::awaitable<void> {
        // Named, not a temporary of the co_await: g++ 12 destroys those twice.
        std::function<ipc::CallerCheck()> check = [caller, indicatorUser] {
          return ipc::SocketChannelPolicy::CheckIndicator(caller, indicatorUser,
                                                          caller.AuditSessionId);
        };
        const ipc::IndicatorAccept accept = co_await ipc::Handshake::AcceptAsync(
            ipc::IpcChannel::Indicator, socket, socket, check, std::chrono::seconds(5), token);
        if (accept.Outcome != ipc::ChannelAcceptOutcome::Accepted) co_return;
        if (auto s = weak.lock()) {
          {
            std::lock_guard g(s->lock);
            ++s->accepted;
            s->fd = socket.native_handle();
          }
          s->changed.notify_all();
        }
        for (;;) {
          std::optional<pb::IndicatorToService> m;
          try {
            m = co_await ipc::FrameStream::ReadAsync<pb::IndicatorToService>(
                socket, ipc::IpcLimits::ClientToServerMaxBytes(ipc::IpcChannel::Indicator), token);
          } catch (...) {
            m.reset();
          }
          auto s = weak.lock();
          if (!s) co_return;
          if (!m) {
            std::lock_guard g(s->lock);
            s->fd = -1;
            co_return;
          }
          std::function<void(const pb::IndicatorToService&)> handler;
          {
            std::lock_guard g(s->lock);
            handler = s->handler;
          }
          if (handler) handler(*m);
          {
            std::lock_guard g(s->lock);
            s->messages.push_back(*m);
          }
          s->changed.notify_all();
        }
      },
      [](const ipc::SocketRefusal&) {}, [](std::exception_ptr) {});
  ok_ = s.listener != nullptr;
}

IndicatorDaemon::~IndicatorDaemon() {
  State& s = *state_;
  if (s.listener) {
    Close();
    asio::co_spawn(s.io, s.listener->DisposeAsync(), asio::use_future).get();
  }
  s.work.reset();
  s.io.stop();
  for (auto& t : s.threads) t.join();
}

int IndicatorDaemon::accepted() const {
  std::lock_guard g(state_->lock);
  return state_->accepted;
}

bool IndicatorDaemon::WaitForAccepted(int n, std::chrono::milliseconds limit) {
  std::unique_lock g(state_->lock);
  return state_->changed.wait_for(g, limit, [&] { return state_->accepted >= n; });
}

bool IndicatorDaemon::Send(const pb::ServiceToIndicator& message) {
  const std::vector<uint8_t> frame = ipc::FrameStream::Encode(
      message, ipc::IpcLimits::ServerToClientMaxBytes(ipc::IpcChannel::Indicator));
  std::lock_guard g(state_->lock);
  if (state_->fd < 0) return false;
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::send(state_->fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The daemon's socket is non-blocking: wait for room.
      pollfd p{state_->fd, POLLOUT, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<pb::IndicatorToService> IndicatorDaemon::Next(std::chrono::milliseconds limit) {
  std::unique_lock g(state_->lock);
  if (!state_->changed.wait_for(g, limit, [&] { return !state_->messages.empty(); })) {
    return std::nullopt;
  }
  pb::IndicatorToService m = std::move(state_->messages.front());
  state_->messages.pop_front();
  return m;
}

void IndicatorDaemon::Close() {
  std::lock_guard g(state_->lock);
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
}

void IndicatorDaemon::OnMessage(std::function<void(const pb::IndicatorToService&)> handler) {
  std::lock_guard g(state_->lock);
  state_->handler = std::move(handler);
}

}  // namespace trd::indicator::testing
