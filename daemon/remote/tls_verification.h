// The TLS set-up every client connection of the daemon shares (HTTPS to the backend and the
// update service, WSS to the relay): the server's chain verified against the system's trust
// store, its name or address checked, TLS 1.2 at least. There is no way to turn it off.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace trd::daemon::remote {

inline constexpr const char* kSystemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kSystemTrustFolder = "/etc/ssl/certs";

// A client context that verifies peers against the system's trust store. Throws
// boost::system::system_error when the store can't be loaded.
std::shared_ptr<boost::asio::ssl::context> MakeVerifyingClientContext();

// Prepares one connection for `host` (a DNS name, or an IPv4 or IPv6 address without
// brackets): the name goes out as SNI and must be in the server's certificate; an address
// must be one of its IP addresses. False when OpenSSL refuses the name.
bool ExpectServer(SSL* ssl, std::string_view host);

}  // namespace trd::daemon::remote
