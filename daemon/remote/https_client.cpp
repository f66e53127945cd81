#include "daemon/remote/https_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/url.hpp>

#include "base/secret_bytes.h"
#include "base/task.h"
#include "daemon/remote/tls_verification.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- TLS ----

std::shared_ptr<asio::ssl::context> MakeVerifyingClientContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // The system's store by its own paths, never by environment variables that could point a
  // root daemon at another one.
  if (SSL_CTX_load_verify_locations(ctx, kSystemTrustBundle, kSystemTrustFolder) != 1) {
    throw boost::system::system_error(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                                asio::error::get_ssl_category()),
                                      "the system's trust store");
  }
  return context;
}

bool ExpectServer(SSL* ssl, std::string_view host) {
  const std::string name(host);
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

struct HttpsClient::Tls {
  std::mutex mu;
  std::shared_ptr<asio::ssl::context> context;  // made at the first exchange
};

// ---- one exchange ----

namespace detail {

struct HttpsConnection {
  HttpsConnection(const asio::any_io_executor& executor, asio::ssl::context& tls,
                  const base::CancellationToken& caller_token,
                  std::chrono::steady_clock::duration time_limit)
      : strand(asio::make_strand(executor)),
        stream(strand, tls),
        caller(caller_token),
        scope(base::CancellationSource::CreateLinked(caller_token, time_limit)),
        limit(time_limit) {
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // the caller reads only what it wants
  }

  // Closes the socket on the strand once the scope fires, which fails whatever operation is
  // pending or starts next.
  void WatchScope(const std::shared_ptr<HttpsConnection>& self) {
    std::weak_ptr<HttpsConnection> weak = self;
    registration = scope.Token().Register([weak] {
      if (auto c = weak.lock()) {
        asio::post(c->strand, [c] {
          boost::system::error_code ignored;
          c->stream.next_layer().close(ignored);
        });
      }
    });
  }

  // The failure of an operation that ended with `ec`: the caller's cancellation, the time
  // limit, or `detail` when neither fired.
  [[noreturn]] void Fail(std::string detail) const {
    if (caller.IsCancellationRequested()) base::ThrowCancelled();
    if (scope.IsCancellationRequested()) throw HttpsFailure(HttpsClient::NoAnswerWithin(limit));
    throw HttpsFailure(std::move(detail));
  }

  asio::strand<asio::any_io_executor> strand;
  asio::ssl::stream<tcp::socket> stream;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  base::CancellationToken caller;
  base::CancellationSource scope;
  base::CancellationRegistration registration;
  std::chrono::steady_clock::duration limit;
  bool tls = true;
};

}  // namespace detail

base::SecretBytes BearerAuthorization(std::string_view token) {
  static constexpr std::string_view kScheme = "Bearer ";
  base::SecretBytes value(kScheme.size() + token.size());
  std::copy(kScheme.begin(), kScheme.end(), value.data());
  std::copy(token.begin(), token.end(), value.data() + kScheme.size());
  return value;
}

namespace {

using Connection = detail::HttpsConnection;
using SecretFields = http::basic_fields<base::ZeroingAllocator<char>>;

bool IsEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message;
}

// Why the answer's headers didn't arrive.
std::string HeaderFailure(const boost::system::error_code& ec) {
  if (IsEnd(ec)) return "ResponseEnded";
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return "ConfigurationLimitExceeded";
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return "InvalidResponse";
  }
  return "the connection broke";
}

std::string PortOf(const boost::urls::url_view& url) {
  if (url.has_port()) return std::string(url.port());
  return url.scheme_id() == boost::urls::scheme::http ? "80" : "443";
}

// The host as the connection and the certificate check take it: an IPv6 literal without its
// brackets.
std::string HostOf(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().to_string();
  return std::string(url.encoded_host());
}

asio::awaitable<tcp::resolver::results_type> ResolveAsync(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  co_return co_await resolver.async_resolve(host, port, asio::use_awaitable);
}

asio::awaitable<void> Exchange(std::shared_ptr<Connection> c, const HttpsRequest& request,
                               std::string user_agent) {
  const auto& url = request.endpoint;
  const bool tls = c->tls;
  const std::string host = HostOf(url);
  const std::string port = PortOf(url);

  // Names are resolved by a task of their own, so that the limit holds even while the
  // system's resolver is still busy.
  auto resolving = base::StartTask(c->strand, ResolveAsync(host, port));
  co_await resolving.WaitAsync(c->scope.Token(), asio::as_tuple(asio::use_awaitable));
  if (!resolving.IsDone() || resolving.IsFaulted()) c->Fail("NameResolutionError");
  const tcp::resolver::results_type endpoints = resolving.Result();

  auto [connect_ec, ignored_endpoint] = co_await asio::async_connect(
      c->stream.next_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec || c->scope.IsCancellationRequested()) c->Fail("ConnectionError");
  boost::system::error_code option_ec;
  c->stream.next_layer().set_option(tcp::no_delay(true), option_ec);

  if (tls) {
    if (!ExpectServer(c->stream.native_handle(), host)) c->Fail("SecureConnectionError");
    auto [handshake_ec] = co_await c->stream.async_handshake(asio::ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) c->Fail("SecureConnectionError");
  }

  http::request<http::buffer_body, SecretFields> message;
  message.method(request.method);
  message.version(11);
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  message.target(target);
  std::string authority(url.encoded_host_and_port());
  message.set(http::field::host, authority);
  message.set(http::field::user_agent, user_agent);
  message.set(http::field::connection, "close");
  if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
  for (const HttpsHeader& header : request.headers) message.set(header.name, header.value);
  if (request.bearer_token.has_value()) {
    message.set(http::field::authorization, BearerAuthorization(*request.bearer_token).View());
  }
  message.body().data = const_cast<uint8_t*>(request.body.data());
  message.body().size = request.body.size();
  message.body().more = false;
  message.content_length(request.body.size());

  if (tls) {
    auto [write_ec, n] =
        co_await http::async_write(c->stream, message, asio::as_tuple(asio::use_awaitable));
    if (write_ec) c->Fail("the connection broke");
    auto [read_ec, m] = co_await http::async_read_header(c->stream, c->buffer, c->parser,
                                                         asio::as_tuple(asio::use_awaitable));
    if (read_ec) c->Fail(HeaderFailure(read_ec));
  } else {
    auto& socket = c->stream.next_layer();
    auto [write_ec, n] =
        co_await http::async_write(socket, message, asio::as_tuple(asio::use_awaitable));
    if (write_ec) c->Fail("the connection broke");
    auto [read_ec, m] = co_await http::async_read_header(socket, c->buffer, c->parser,
                                                         asio::as_tuple(asio::use_awaitable));
    if (read_ec) c->Fail(HeaderFailure(read_ec));
  }
  if (c->scope.IsCancellationRequested()) c->Fail("the connection broke");
}

asio::awaitable<std::size_t> ReadBody(std::shared_ptr<Connection> c, std::span<uint8_t> out,
                                      bool tls) {
  std::size_t filled = 0;
  while (filled < out.size() && !c->parser.is_done()) {
    auto& body = c->parser.get().body();
    body.data = out.data() + filled;
    body.size = out.size() - filled;
    boost::system::error_code ec;
    if (tls) {
      std::tie(ec, std::ignore) = co_await http::async_read(c->stream, c->buffer, c->parser,
                                                            asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await http::async_read(
          c->stream.next_layer(), c->buffer, c->parser, asio::as_tuple(asio::use_awaitable));
    }
    filled = out.size() - c->parser.get().body().size;
    if (ec == http::error::need_buffer) continue;
    if (ec) c->Fail("the connection broke");
    if (c->scope.IsCancellationRequested()) c->Fail("the connection broke");
  }
  co_return filled;
}

}  // namespace

// ---- answer ----

HttpsAnswer::HttpsAnswer(std::shared_ptr<detail::HttpsConnection> connection)
    : connection_(std::move(connection)) {}
HttpsAnswer::HttpsAnswer(HttpsAnswer&&) noexcept = default;
HttpsAnswer& HttpsAnswer::operator=(HttpsAnswer&&) noexcept = default;
HttpsAnswer::~HttpsAnswer() {
  if (!connection_) return;
  // Closed on the strand: nothing else runs on the connection by now.
  auto c = std::move(connection_);
  c->registration.Dispose();
  asio::post(c->strand, [c] {
    boost::system::error_code ignored;
    c->stream.next_layer().close(ignored);
  });
}

int HttpsAnswer::Status() const { return static_cast<int>(connection_->parser.get().result_int()); }

std::vector<std::string> HttpsAnswer::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : connection_->parser.get()) {
    const auto field_name = field.name_string();
    if (std::equal(field_name.begin(), field_name.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      values.emplace_back(field.value());
    }
  }
  return values;
}

asio::awaitable<std::size_t> HttpsAnswer::ReadBodyAsync(std::span<uint8_t> buffer) {
  auto c = connection_;
  co_return co_await asio::co_spawn(c->strand, ReadBody(c, buffer, c->tls), asio::use_awaitable);
}

// ---- client ----

HttpsClient::HttpsClient(std::string user_agent, std::chrono::steady_clock::duration limit)
    : user_agent_(std::move(user_agent)), limit_(limit), tls_(std::make_shared<Tls>()) {}

HttpsClient::~HttpsClient() = default;

asio::awaitable<HttpsAnswer> HttpsClient::SendAsync(const HttpsRequest& request,
                                                    base::CancellationToken cancel) {
  std::shared_ptr<asio::ssl::context> context;
  {
    std::lock_guard lock(tls_->mu);
    if (!tls_->context) tls_->context = MakeVerifyingClientContext();
    context = tls_->context;
  }
  auto executor = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(executor, *context, cancel, limit_);
  c->tls = request.endpoint.scheme_id() == boost::urls::scheme::https;
  c->WatchScope(c);
  if (c->scope.IsCancellationRequested()) c->Fail("ConnectionError");
  co_await asio::co_spawn(c->strand, Exchange(c, request, user_agent_), asio::use_awaitable);
  co_return HttpsAnswer(std::move(c));
}

std::string HttpsClient::NoAnswerWithin(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string seconds = std::to_string(ms / 1000);
  if (int64_t fraction = ms % 1000; fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(fraction));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    seconds += "." + f;
  }
  return "no answer within " + seconds + " s";
}

}  // namespace trd::daemon::remote
