#pragma once

#include <string>
#include <vector>

namespace trd::daemon::sessions {

// One ICE server entry of a session: its URLs and the TURN credentials that
// go with them.
struct RtcIceServer {
  std::vector<std::string> Urls;
  std::string Username;
  std::string Credential;
};

struct RtcIceServerUrls {
  // "stun://host[:port]" and "turn://user:cred@host[:port][?transport=udp|tcp]" /
  // "turns://user:cred@host[:port]" in the order given (the peer connection gives the engine
  // the first STUN server, the one it takes).
  std::vector<std::string> Urls;
  // URLs that can't be used.
  int LeftOut = 0;

  bool operator==(const RtcIceServerUrls&) const = default;
};

class RtcIceServers {
 public:
  static RtcIceServerUrls From(const std::vector<RtcIceServer>& servers);
  // Percent-encodes every byte other than RFC 3986 unreserved characters.
  static std::string Escape(const std::string& text);
};

}  // namespace trd::daemon::sessions
