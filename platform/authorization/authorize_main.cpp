// The authorization stand-in's tool by which an administrator obtains an authorization:
//
//   trd-authorize --right <right> --user <administrator> [--lifetime <seconds>]
//
// reads that administrator's password from standard input (one line), checks it, and prints
// the authorization's 32-byte external form as 64 hexadecimal digits. The right must be
// defined with the rule "authenticate-admin-nonshared". Only root can record authorizations.
// Exit codes: 0 issued, 1 refused, 64 usage.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/secret_bytes.h"
#include "platform/authorization/authorization_services.h"

namespace {

int Usage() {
  std::fputs("Usage: trd-authorize --right <right> --user <administrator> [--lifetime <seconds>]\n",
             stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  using trd::platform::authorization::AuthorizationDenied;
  using trd::platform::authorization::AuthorizationStore;
  std::string right, user;
  std::chrono::seconds lifetime = AuthorizationStore::kDefaultLifetime;
  if (argc % 2 == 0) return Usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--right") {
      right = argv[i + 1];
    } else if (flag == "--user") {
      user = argv[i + 1];
    } else if (flag == "--lifetime") {
      auto seconds = trd::base::ParseDecimal<uint32_t>(argv[i + 1]);
      if (!seconds || *seconds == 0) return Usage();
      lifetime = std::chrono::seconds(*seconds);
    } else {
      return Usage();
    }
  }
  if (right.empty() || user.empty()) return Usage();
  if (::geteuid() != 0) {
    std::fputs("trd-authorize: this needs root.\n", stderr);
    return 1;
  }
  std::string password;
  std::getline(std::cin, password);
  try {
    AuthorizationStore store;
    auto form = store.Obtain(right, user, password, lifetime);
    trd::base::SecureZero(password);
    for (uint8_t b : form) std::printf("%02x", b);
    std::printf("\n");
    trd::base::SecureZero(form);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const AuthorizationDenied& e) {
    trd::base::SecureZero(password);
    std::fprintf(stderr, "trd-authorize: %s\n", e.what());
    return 1;
  }
}
