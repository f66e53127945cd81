// One HTTPS exchange at a time, over Boost.Beast and OpenSSL 3, for the daemon's clients of
// the backend and the update service.
//
//   HttpsClient client(user_agent, std::chrono::seconds(30));
//   HttpsRequest request{http::verb::post, endpoint, "application/json", body, &bearer};
//   HttpsAnswer answer = co_await client.SendAsync(request, cancel);   // headers are in
//   if (answer.Status() == 200) {
//     std::array<uint8_t, 4097> buffer;
//     size_t n = co_await answer.ReadBodyAsync(buffer);                // at most 4097 bytes
//   }
//
// What the client always does, with no switch to turn it off:
// - the server's certificate chain is verified against the system's trust store
//   ("/etc/ssl/certs/ca-certificates.crt" and "/etc/ssl/certs"), and its name against the
//   address's host (SNI and SSL_set1_host for a name, the IP address for an address literal);
//   TLS 1.2 at least;
// - redirects are not followed (a 3xx is an answer like any other) and no cookie is kept;
// - every exchange uses a connection of its own ("Connection: close"), so no stale pooled
//   connection is ever written to;
// - the time limit bounds the whole exchange: resolving, connecting, the handshake, sending,
//   the answer's headers and every body read after them.
//
// Failures are `HttpsFailure` with the detail words the callers report: "NameResolutionError",
// "ConnectionError", "SecureConnectionError", "ResponseEnded", "InvalidResponse",
// "ConfigurationLimitExceeded", "the connection broke" (an I/O error while sending or
// reading), or "no answer within 30 s" (the limit ran out). A cancellation by the caller is
// not a failure: the call ends with the cancellation error (base::IsCancellation).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url_view.hpp>

#include "base/cancellation.h"
#include "base/secret_bytes.h"

namespace trd::daemon::remote {

// A failed exchange; what() is the detail text.
class HttpsFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request header beyond those the client sets itself. The caller vouches for the text: it is
// sent as it is.
struct HttpsHeader {
  std::string_view name;
  std::string_view value;
};

struct HttpsRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // An absolute "https" address (or "http" to a loopback host, for callers that allow it).
  boost::urls::url_view endpoint;
  std::string_view content_type;  // none when empty
  std::span<const uint8_t> body;
  // Sent as "Authorization: Bearer <token>" when set; the header is built in memory that is
  // wiped afterwards.
  std::optional<std::string_view> bearer_token;
  std::span<const HttpsHeader> headers;
};

// The "Authorization" value "Bearer <token>", built in memory that is wiped when released.
base::SecretBytes BearerAuthorization(std::string_view token);

namespace detail {
struct HttpsConnection;
}

// The answer of an exchange whose headers have arrived. Its body is read, bounded, by the
// caller; dropping the answer closes the connection.
class HttpsAnswer {
 public:
  explicit HttpsAnswer(std::shared_ptr<detail::HttpsConnection> connection);
  HttpsAnswer(HttpsAnswer&&) noexcept;
  HttpsAnswer& operator=(HttpsAnswer&&) noexcept;
  ~HttpsAnswer();

  int Status() const;
  // Every value of the header with that name (compared without letter case), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;

  // Reads body bytes into `buffer` until it is full or the body ends; returns the count.
  // Repeated calls go on where the last stopped. Fails as `HttpsFailure` (or the caller's
  // cancellation) under the exchange's time limit.
  boost::asio::awaitable<std::size_t> ReadBodyAsync(std::span<uint8_t> buffer);

 private:
  std::shared_ptr<detail::HttpsConnection> connection_;
};

class HttpsClient {
 public:
  // `user_agent` goes into every request; `limit` bounds each whole exchange.
  HttpsClient(std::string user_agent, std::chrono::steady_clock::duration limit);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  std::chrono::steady_clock::duration Limit() const { return limit_; }

  // Sends the request and completes once the answer's headers are in. Runs on the calling
  // coroutine's executor.
  boost::asio::awaitable<HttpsAnswer> SendAsync(const HttpsRequest& request,
                                                base::CancellationToken cancel);

  // "no answer within " + seconds with at most three decimals, no trailing zeros + " s".
  static std::string NoAnswerWithin(std::chrono::steady_clock::duration limit);

 private:
  struct Tls;
  std::string user_agent_;
  std::chrono::steady_clock::duration limit_;
  std::shared_ptr<Tls> tls_;
};

}  // namespace trd::daemon::remote
