#include "daemon/remote/relay_transport.h"

#include <openssl/ssl.h>

#include <array>
#include <cmath>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/first_of.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/backend_clients.h"
#include "daemon/remote/https_client.h"
#include "daemon/remote/remote_contract.h"
#include "daemon/remote/tls_verification.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::nanoseconds;
using Strand = asio::strand<asio::any_io_executor>;

namespace relay_stream {

// The TCP connection as TLS reads it: every read that returns bytes stamps the hearing.
class HeardStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  HeardStream(tcp::socket socket, std::shared_ptr<RelayHearing> hearing)
      : socket_(std::move(socket)), hearing_(std::move(hearing)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            socket_.async_read_some(buffers, std::move(self));
            return;
          }
          if (n > 0) hearing_->Heard();
          self.complete(ec, n);
        },
        handler, socket_);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<RelayHearing> hearing_;
};

// The WebSocket's teardown of the stream under TLS is the TCP socket's.
inline void teardown(beast::role_type role, HeardStream& stream, beast::error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, HeardStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The TLS stream as the WebSocket uses it. The WebSocket answers a Close from the relay by
// itself with the relay's own code; the daemon's answer is 1000 whatever the relay closed with,
// so once a Close has arrived (`CloseArrived`, from the WebSocket's control callback, which runs
// just before the answer is written) the code of the next Close frame written becomes 1000.
// `CloseSent` fires once a Close frame of the daemon's has been written whole: the WebSocket's
// close then waits for the relay's answer, which the daemon doesn't.
class TlsLayer {
 public:
  using Tls = asio::ssl::stream<HeardStream>;
  using executor_type = Tls::executor_type;
  using next_layer_type = Tls;

  TlsLayer(HeardStream stream, asio::ssl::context& context) : tls_(std::move(stream), context) {}

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  Tls& next_layer() { return tls_; }

  void CloseArrived() { answer_close_ = true; }
  const base::OneShot& CloseSent() const { return close_sent_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return tls_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    // A client's Close: 0x88 (the last frame, opcode 8), the mask bit and the length (2 with a
    // code), the 4-byte mask, the code masked. The WebSocket writes a control frame alone.
    const std::size_t size = asio::buffer_size(buffers);
    std::array<uint8_t, 2> head{};
    asio::buffer_copy(asio::buffer(head), buffers);
    if (head[0] != 0x88) return tls_.async_write_some(buffers, std::forward<Handler>(handler));
    if (answer_close_ && size == answer_.size() && head[1] == 0x82) {
      asio::buffer_copy(asio::buffer(answer_), buffers);
      answer_close_ = false;
      answer_[6] = static_cast<uint8_t>(0x03 ^ answer_[2]);  // 1000, big-endian
      answer_[7] = static_cast<uint8_t>(0xE8 ^ answer_[3]);
      return WriteClose(asio::buffer(answer_), std::forward<Handler>(handler));
    }
    return WriteClose(buffers, std::forward<Handler>(handler));
  }

 private:
  // Writes a Close frame and fires `close_sent_` once all of it is written.
  template <class Buffers, class Handler>
  auto WriteClose(const Buffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        [this, buffers, size = asio::buffer_size(buffers), started = false](
            auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            tls_.async_write_some(buffers, std::move(self));
            return;
          }
          if (!ec && n == size) close_sent_.Fire();
          self.complete(ec, n);
        },
        handler, tls_);
  }

  Tls tls_;
  bool answer_close_ = false;  // on the strand, as everything of the connection
  std::array<uint8_t, 8> answer_{};
  base::OneShot close_sent_;
};

// The teardown after the WebSocket's close (or its failure of the connection): TLS's close,
// then the TCP socket's. Once the WebSocket is done, how TLS and TCP end is no failure of the
// connection: the WebSocket's own outcome (a Close, or a frame the relay sent wrong) is what
// the receive reports, never the TLS close's failure.
template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& stream, Handler&& handler) {
  const auto executor = asio::get_associated_executor(handler, stream.get_executor());
  beast::async_teardown(role, stream.next_layer(),
                        asio::bind_executor(executor, [handler = std::forward<Handler>(handler)](
                                                          const beast::error_code&) mutable {
                          std::move(handler)(beast::error_code{});
                        }));
}

}  // namespace relay_stream

namespace {

using relay_stream::HeardStream;
using relay_stream::TlsLayer;
using Ws = websocket::stream<TlsLayer>;

constexpr std::size_t kLargestMessage = 65536;
constexpr std::chrono::seconds kSendLimit{10};
constexpr std::chrono::seconds kCloseLimit{2};
constexpr std::chrono::seconds kKeepAlive{30};

std::string WholeSeconds(nanoseconds d) {
  return std::to_string(std::llround(std::chrono::duration<double>(d).count()));
}

std::string SocketErrorName(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "ConnectionRefused";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data) {
    return "HostNotFound";
  }
  if (ec == e::timed_out) return "TimedOut";
  if (ec == e::network_unreachable) return "NetworkUnreachable";
  if (ec == e::host_unreachable) return "HostUnreachable";
  if (ec == e::connection_reset) return "ConnectionReset";
  if (ec == e::connection_aborted) return "ConnectionAborted";
  if (ec == e::network_down) return "NetworkDown";
  if (ec == e::broken_pipe || ec == e::shut_down) return "Shutdown";
  return "SocketError";
}

bool IsSocketError(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_system_category() ||
         ec.category() == asio::error::get_netdb_category() ||
         ec.category() == asio::error::get_addrinfo_category();
}

bool IsEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// The name of a failure of an open connection or of its handshake.
std::string Describe(const boost::system::error_code& ec) {
  if (IsEnd(ec)) return "ConnectionClosedPrematurely";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "InvalidState";
  }
  if (ec.category() == asio::error::get_ssl_category()) return "SecureConnectionError";
  if (ec == websocket::condition::handshake_failed ||
      ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "NotAWebSocket";
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return "Faulted";
  }
  if (IsSocketError(ec)) return SocketErrorName(ec);
  return "Faulted";
}

// One holder at a time; waiters are served in order.
class SendLock {
 public:
  asio::awaitable<void> AcquireAsync(base::CancellationToken cancel) {
    base::OneShot turn;
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      waiters_.push_back(turn);
    }
    try {
      co_await turn.WaitAsync(cancel);
    } catch (...) {
      std::lock_guard lock(mutex_);
      const auto it = std::find(waiters_.begin(), waiters_.end(), turn);
      if (it != waiters_.end()) {
        waiters_.erase(it);
        throw;
      }
      // The lock was handed over as the wait was cancelled: pass it on.
      ReleaseLocked();
      throw;
    }
  }
  void Release() {
    std::lock_guard lock(mutex_);
    ReleaseLocked();
  }

 private:
  void ReleaseLocked() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    base::OneShot next = waiters_.front();
    waiters_.pop_front();
    next.Fire();
  }
  std::mutex mutex_;
  bool held_ = false;
  std::deque<base::OneShot> waiters_;
};

// Waits for `task` whatever happens to the caller: what runs on the connection is never left
// behind, so nothing it uses goes away under it.
template <class T>
asio::awaitable<void> Settle(const base::Task<T>& task) {
  co_await task.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
}

// Whether `task` ended within `limit` on the clock (false: the limit ran out first). A
// cancellation of `cancel` passes through, with the task still running.
template <class T>
asio::awaitable<bool> WithinAsync(const base::Task<T>& task, nanoseconds limit,
                                  const host::IClock& clock, base::CancellationToken cancel) {
  auto wait = [](base::Task<T> t, base::CancellationToken c) -> asio::awaitable<void> {
    co_await t.WaitAsync(std::move(c));
  };
  asio::awaitable<void> ended = wait(task, cancel);
  asio::awaitable<void> elapsed = clock.DelayAsync(limit, cancel);
  const std::size_t first = co_await base::FirstOf(std::move(ended), std::move(elapsed));
  co_return first == 0;
}

struct Part {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool done = false;
  bool binary = false;
  websocket::close_reason reason;
};

class RelaySocket final : public IRelayConnection,
                          public std::enable_shared_from_this<RelaySocket> {
 public:
  RelaySocket(Strand strand, std::shared_ptr<Ws> ws, std::shared_ptr<RelayHearing> hearing,
              std::shared_ptr<const host::IClock> clock)
      : strand_(std::move(strand)),
        ws_(std::move(ws)),
        hearing_(std::move(hearing)),
        clock_(std::move(clock)),
        buffer_(kLargestMessage + 1) {}

  void StartKeepAlive() {
    keep_alive_ = base::StartTask(strand_, KeepAlive(ws_, clock_, stop_keep_alive_.Token()));
  }

  asio::awaitable<std::optional<std::vector<uint8_t>>> ReceiveAsync(
      nanoseconds unheard_limit, base::CancellationToken cancel) override {
    auto self = shared_from_this();
    std::size_t fill = 0;
    while (true) {
      base::Task<Part> read = base::StartTask(strand_, ReadPart(self, fill));
      while (!read.IsDone()) {
        const nanoseconds remaining =
            unheard_limit - (clock_->MonotonicNow() - hearing_->LastHeard());
        if (remaining < nanoseconds(100)) {
          co_await Abort();
          co_await Settle(read);
          throw RelayConnectionException("The relay went unheard for " +
                                         WholeSeconds(unheard_limit) + " s.");
        }
        try {
          co_await WithinAsync(read, remaining, *clock_, cancel);
        } catch (...) {
          if (!cancel.IsCancellationRequested()) throw;
        }
        if (cancel.IsCancellationRequested()) {
          co_await Abort();
          co_await Settle(read);
          base::ThrowCancelled();
        }
      }
      const Part part = read.Result();
      if (part.ec == websocket::error::closed) {
        if (part.reason.code != websocket::close_code::none) {
          close_status_ = static_cast<int>(part.reason.code);
        }
        co_await CloseAsync(1000);
        co_return std::nullopt;
      }
      if (part.ec) {
        throw RelayConnectionException("The relay connection failed: " + Describe(part.ec) + ".");
      }
      if (part.binary) {
        co_await CloseAsync(websocket::close_code::unknown_data);
        throw RelayConnectionException("The relay sent a binary frame.");
      }
      fill += part.bytes;
      if (fill > kLargestMessage) {
        co_await CloseAsync(websocket::close_code::too_big);
        throw RelayConnectionException("The relay sent a frame over 64 KiB.");
      }
      if (part.done) co_return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + fill);
    }
  }

  asio::awaitable<void> SendAsync(std::span<const uint8_t> frame,
                                  base::CancellationToken cancel) override {
    auto self = shared_from_this();
    co_await lock_.AcquireAsync(cancel);
    struct Unlock {
      SendLock& lock;
      ~Unlock() { lock.Release(); }
    } unlock{lock_};
    base::Task<boost::system::error_code> write = base::StartTask(strand_, Write(ws_, frame));
    bool within = false;
    try {
      within = co_await WithinAsync(write, kSendLimit, *clock_, cancel);
    } catch (...) {
    }
    if (cancel.IsCancellationRequested() && !write.IsDone()) {
      co_await Abort();
      co_await Settle(write);
      base::ThrowCancelled();
    }
    if (!within) {
      co_await Abort();
      co_await Settle(write);
      throw RelayConnectionException("A send to the relay took longer than 10 s.");
    }
    if (const boost::system::error_code ec = write.Result()) {
      co_await Abort();
      throw RelayConnectionException("A send to the relay failed: " + Describe(ec) + ".");
    }
  }

  asio::awaitable<void> CloseAsync(uint16_t code) override {
    auto self = shared_from_this();
    const base::OneShot sent = ws_->next_layer().CloseSent();
    base::Task<> close = base::StartTask(strand_, Close(ws_, code));
    // The daemon's Close doesn't wait for the relay's: once it has gone out (or there was nothing
    // to send, or it couldn't go out within the limit), the connection is dropped.
    try {
      co_await base::FirstOf(close.WaitAsync({}), sent.WaitAsync({}),
                             clock_->DelayAsync(kCloseLimit, {}));
    } catch (...) {
    }
    co_await Abort();
    co_await Settle(close);
  }

  std::optional<int> CloseStatus() const override { return close_status_; }

  asio::awaitable<void> DisposeAsync() override {
    auto self = shared_from_this();
    co_await CloseAsync(1000);
    stop_keep_alive_.Cancel();
    co_await Abort();
    co_await Settle(keep_alive_);
  }

 private:
  // Everything below runs on the strand.
  static asio::awaitable<Part> ReadPart(std::shared_ptr<RelaySocket> self, std::size_t fill) {
    Part part;
    const std::shared_ptr<Ws>& ws = self->ws_;
    auto [ec, n] = co_await ws->async_read_some(
        asio::buffer(self->buffer_.data() + fill, self->buffer_.size() - fill),
        asio::as_tuple(asio::use_awaitable));
    part.ec = ec;
    part.bytes = n;
    part.done = ws->is_message_done();
    part.binary = ws->got_binary();
    part.reason = ws->reason();
    co_return part;
  }

  static asio::awaitable<boost::system::error_code> Write(std::shared_ptr<Ws> ws,
                                                          std::span<const uint8_t> frame) {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(frame.data(), frame.size()),
                                            asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Sends the Close when the connection is open; ends when the relay answered it, or when the
  // connection was dropped.
  static asio::awaitable<void> Close(std::shared_ptr<Ws> ws, uint16_t code) {
    if (!ws->is_open()) co_return;
    co_await ws->async_close(websocket::close_reason(code), asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> KeepAlive(std::shared_ptr<Ws> ws,
                                         std::shared_ptr<const host::IClock> clock,
                                         base::CancellationToken stop) {
    while (true) {
      co_await clock->DelayAsync(kKeepAlive, stop);
      if (!ws->is_open()) co_return;
      auto [ec] = co_await ws->async_pong({}, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> Abort() {
    base::Task<> abort = base::StartTask(strand_, AbortOnStrand(ws_));
    co_await Settle(abort);
  }
  static asio::awaitable<void> AbortOnStrand(std::shared_ptr<Ws> ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_return;
  }

  Strand strand_;
  std::shared_ptr<Ws> ws_;
  std::shared_ptr<RelayHearing> hearing_;
  std::shared_ptr<const host::IClock> clock_;
  std::vector<uint8_t> buffer_;  // one byte over the cap, to see an overflow
  SendLock lock_;
  std::optional<int> close_status_;
  base::CancellationSource stop_keep_alive_;
  base::Task<> keep_alive_;
};

std::string PortOf(const boost::urls::url_view& url) {
  return url.has_port() ? std::string(url.port()) : std::string("443");
}

// The host as the connection and the certificate check take it: an IPv6 literal without its
// brackets.
std::string BareHost(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().to_string();
  return std::string(url.encoded_host());
}

struct Attempt {
  Attempt(Strand s, asio::ssl::context& tls, std::shared_ptr<RelayHearing> h)
      : strand(std::move(s)), hearing(std::move(h)) {
    ws = std::make_shared<Ws>(HeardStream(tcp::socket(strand), hearing), tls);
    TlsLayer* layer = &ws->next_layer();
    ws->control_callback([layer](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) layer->CloseArrived();
    });
  }
  Strand strand;
  std::shared_ptr<RelayHearing> hearing;
  std::shared_ptr<Ws> ws;
  websocket::response_type response;
  bool answered = false;  // an HTTP answer to the upgrade arrived
  // Fires when the attempt is given up; the steps check it, so nothing is opened afterwards.
  base::CancellationSource abort;
};

struct Outcome {
  boost::system::error_code ec;
  std::string stage;  // "resolve", "connect", "tls", "upgrade"
};

asio::awaitable<tcp::resolver::results_type> ResolveAsync(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  co_return co_await resolver.async_resolve(host, port, asio::use_awaitable);
}

asio::awaitable<Outcome> Open(std::shared_ptr<Attempt> a, boost::urls::url url,
                              std::shared_ptr<const BearerCredential> credential,
                              std::string user_agent) {
  const std::string host = BareHost(url);
  // Names are resolved by a task of their own, so that giving up doesn't wait for the
  // system's resolver.
  auto resolving = base::StartTask(a->strand, ResolveAsync(host, PortOf(url)));
  co_await resolving.WaitAsync(a->abort.Token(), asio::as_tuple(asio::use_awaitable));
  if (a->abort.IsCancellationRequested())
    co_return Outcome{asio::error::operation_aborted, "resolve"};
  if (resolving.IsFaulted()) {
    try {
      resolving.Result();
    } catch (const boost::system::system_error& e) {
      co_return Outcome{e.code(), "resolve"};
    } catch (...) {
    }
    co_return Outcome{asio::error::host_not_found, "resolve"};
  }
  const tcp::resolver::results_type endpoints = resolving.Result();
  tcp::socket& socket = beast::get_lowest_layer(*a->ws);
  // One endpoint after another (both families where the name has both), until one connects
  // or the attempt is given up.
  boost::system::error_code connect_ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (a->abort.IsCancellationRequested()) break;
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] =
        co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    connect_ec = ec;
    if (!ec) break;
  }
  if (connect_ec) co_return Outcome{connect_ec, "connect"};
  if (a->abort.IsCancellationRequested())
    co_return Outcome{asio::error::operation_aborted, "connect"};
  boost::system::error_code option_ec;
  socket.set_option(tcp::no_delay(true), option_ec);

  auto& tls = a->ws->next_layer().next_layer();
  if (!ExpectServer(tls.native_handle(), host)) {
    co_return Outcome{asio::error::invalid_argument, "tls"};
  }
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return Outcome{tls_ec, "tls"};

  std::shared_ptr<const BearerCredential> bearer = credential;
  const std::string agent = user_agent;
  a->ws->set_option(
      websocket::stream_base::decorator([bearer, agent](websocket::request_type& request) {
        request.set(http::field::authorization, BearerAuthorization(bearer->Token()).View());
        request.set(http::field::user_agent, agent);
      }));
  // The limits are the transport's own, on its clock.
  a->ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
  a->ws->read_message_max(0);
  a->ws->auto_fragment(false);
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  const std::string authority(url.encoded_host_and_port());
  auto [upgrade_ec] = co_await a->ws->async_handshake(a->response, authority, target,
                                                      asio::as_tuple(asio::use_awaitable));
  a->answered = a->response.result_int() != 0;
  co_return Outcome{upgrade_ec, "upgrade"};
}

asio::awaitable<void> CloseSocket(std::shared_ptr<Attempt> a) {
  a->abort.Cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(*a->ws).close(ignored);
  co_return;
}

}  // namespace

struct RelayTransport::Tls {
  std::mutex mutex;
  std::shared_ptr<asio::ssl::context> context;
};

RelayTransport::RelayTransport(const host::AgentVersion& version, int platform,
                               std::shared_ptr<const host::IClock> clock)
    : user_agent_(RemoteUserAgent::Of(version, platform)),
      clock_(std::move(clock)),
      tls_(std::make_shared<Tls>()) {
  if (!clock_) throw host::interop::ArgumentException("clock");
}

RelayTransport::~RelayTransport() = default;

std::string RelayTransport::Refused(int status, std::optional<nanoseconds> retry_after) {
  std::string text = "The relay refused the connection: HTTP " + std::to_string(status);
  if (retry_after) text += ", asked to wait " + WholeSeconds(*retry_after) + " s";
  return text + ".";
}

std::optional<std::chrono::seconds> RelayTransport::RetryAfterOf(int status,
                                                                 const http::fields* headers) {
  if ((status != 429 && status != 503) || headers == nullptr) return std::nullopt;
  std::vector<std::string> values;
  for (auto [it, end] = headers->equal_range(http::field::retry_after); it != end; ++it) {
    values.emplace_back(it->value());
  }
  if (values.empty()) return std::nullopt;
  return RetryAfter::Parse(std::span<const std::string>(values));
}

asio::awaitable<std::shared_ptr<IRelayConnection>> RelayTransport::ConnectAsync(
    const RelayAccess* access, base::CancellationToken cancel) {
  if (access == nullptr) throw host::interop::ArgumentException("access");
  if (!RemoteContract::IsRelayUrl(access->Relay, false) || !access->Credential) {
    throw RelayConnectionException("The relay address isn't one the credential may go to.");
  }
  std::shared_ptr<asio::ssl::context> context;
  {
    std::lock_guard lock(tls_->mutex);
    if (!tls_->context) {
      try {
        tls_->context = MakeVerifyingClientContext();
      } catch (const std::exception& e) {
        throw RelayConnectionException("The relay couldn't be reached: SecureConnectionError.",
                                       std::current_exception());
      }
    }
    context = tls_->context;
  }
  auto hearing = std::make_shared<RelayHearing>(clock_);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(asio::make_strand(executor), *context, hearing);
  base::Task<Outcome> open = base::StartTask(
      attempt->strand, Open(attempt, access->Relay, access->Credential, user_agent_));
  bool within = false;
  try {
    within = co_await WithinAsync(open, kConnectLimit, *clock_, cancel);
  } catch (...) {
    if (!cancel.IsCancellationRequested()) throw;
  }
  if (!within || !open.IsDone()) {
    base::Task<> closing = base::StartTask(attempt->strand, CloseSocket(attempt));
    co_await Settle(closing);
    co_await Settle(open);
    if (cancel.IsCancellationRequested()) base::ThrowCancelled();
    throw RelayConnectionException("The relay didn't answer within 30 s.");
  }
  const Outcome outcome = open.Result();
  if (outcome.ec) {
    base::Task<> closing = base::StartTask(attempt->strand, CloseSocket(attempt));
    co_await Settle(closing);
    if (cancel.IsCancellationRequested()) base::ThrowCancelled();
    if (attempt->answered && attempt->response.result_int() != 101) {
      const int status = attempt->response.result_int();
      const std::optional<std::chrono::seconds> delay = RetryAfterOf(status, &attempt->response);
      throw RelayConnectionException(
          Refused(status, delay ? std::optional<nanoseconds>(*delay) : std::nullopt), status,
          delay);
    }
    std::string name = outcome.stage == "tls" ? "SecureConnectionError" : Describe(outcome.ec);
    throw RelayConnectionException(
        "The relay couldn't be reached: " + name + ".",
        std::make_exception_ptr(boost::system::system_error(outcome.ec)));
  }
  auto socket = std::make_shared<RelaySocket>(attempt->strand, attempt->ws, hearing, clock_);
  socket->StartKeepAlive();
  co_return socket;
}

}  // namespace trd::daemon::remote
