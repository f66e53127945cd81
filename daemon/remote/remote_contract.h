// The checks everything the daemon takes from the backend and the relay passes before it is
// used: identifiers, tokens, addresses, time stamps, the JSON settings of the contract's
// documents, and the Retry-After header. Pure functions with no logging; each caller decides
// what a failed check means.
//
// Texts are UTF-8. Lengths are counted in UTF-16 code units where a text may hold more than
// ASCII (`IsPlainText`); every other check admits ASCII only, where units and bytes agree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "base/json/strict_json.h"

namespace trd::daemon::remote {

// 100-nanosecond ticks, the resolution of saved and logged times.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

// A point in time with the offset from UTC it was written with.
struct OffsetTime {
  std::chrono::sys_time<Ticks> utc;
  std::chrono::minutes offset{0};

  // ISO 8601 with seven fraction digits and the offset: 2026-01-02T03:04:05.6789012+00:00.
  std::string RoundTrip() const;
  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

class RemoteContract {
 public:
  // Nesting at most 8, no comments, no trailing commas, no repeated member names.
  static constexpr base::json::StrictJsonOptions kDocumentOptions{8, true};

  static constexpr std::size_t kMaxSessionIdLength = 128;
  static constexpr std::size_t kMaxOpaqueIdLength = 128;
  static constexpr std::size_t kMaxAddressTextLength = 45;
  static constexpr std::size_t kRegistrationTokenLength = 43;
  static constexpr std::size_t kDeviceIdLength = 17;
  static constexpr std::size_t kMaxIceUrlLength = 512;
  static constexpr std::size_t kMinTimeLength = 20;

  // A MAC address in lower case with colons: "aa:bb:cc:dd:ee:ff".
  static bool IsDeviceId(std::optional<std::string_view> text);
  // "ses_" and 1 to 124 characters of the token alphabet.
  static bool IsSessionId(std::optional<std::string_view> text);
  // 1 to 128 characters of letters, digits and "._:-".
  static bool IsOpaqueId(std::optional<std::string_view> text);
  // The canonical text of an IPv4 or IPv6 address, or none: IPv4 only when already
  // canonical; IPv6 in any form, given back canonical. No zone index.
  static std::optional<std::string> IpAddressOf(std::optional<std::string_view> text);
  // 43 characters of the token alphabet (unpadded base64url of 32 bytes).
  static bool IsRegistrationToken(std::optional<std::string_view> text);
  // At most `max_length` UTF-16 units of valid UTF-8 without line or paragraph separators,
  // controls, format characters, surrogates, private-use or unassigned code points.
  static bool IsPlainText(std::optional<std::string_view> text, std::size_t max_length);
  // 1 to `max_length` characters of visible ASCII (33 to 126).
  static bool IsHeaderToken(std::optional<std::string_view> text, std::size_t max_length);
  // "stun:", "turn:" or "turns:" (exactly in lower case), something after the scheme, at most
  // 512 characters, all visible ASCII.
  static bool IsIceUrl(std::string_view text);
  // An absolute "wss" address (or "ws" to a loopback host when allowed) with a host, no user
  // information, no query and no fragment; any path.
  static bool IsRelayUrl(const boost::urls::url_view& url, bool allow_plain_loopback);
  // Exactly yyyy-MM-ddTHH:mm:ss[.f to .fffffff] followed by "Z" or an offset "+hh:mm"/"-hh:mm".
  static std::optional<OffsetTime> TryTime(std::optional<std::string_view> text);
  // A JSON string's decoded text; none for any other kind.
  static std::optional<std::string_view> StringOf(const base::json::JsonValue& element);
  // Whole seconds for the relay: rounded up, then kept within 1 to 300.
  static int RetryAfterSeconds(std::chrono::nanoseconds delay);

  // The rule a backend's base address meets: absolute; "https", or "http" to a loopback host
  // when allowed; a host; no user information; the path exactly "/"; no query or fragment.
  static bool IsBaseAddress(const boost::urls::url_view& url, bool allow_plain_loopback);

  // Whether the host of an address is a loopback host: "localhost", 127.0.0.0/8 or ::1.
  static bool IsLoopbackHost(const boost::urls::url_view& url);
};

class RetryAfter {
 public:
  // Delta-seconds of one header value: none for nothing, for anything but ASCII digits
  // (dates, signs, fractions) and for 0; at most one hour.
  static std::optional<std::chrono::seconds> Parse(std::string_view text);
  // The values of the header: none unless it came exactly once.
  static std::optional<std::chrono::seconds> Parse(std::span<const std::string> values);
};

// An absolute address (a scheme, then the rest; a fragment allowed, so a check can refuse it),
// or none when the text isn't one.
std::optional<boost::urls::url_view> ParseAbsoluteAddress(std::string_view text);

// The normal form of an absolute address that the contract compares: the scheme and host in
// lower case, the port only when it isn't the scheme's own, then the path, query and fragment
// as written ("https://api.example/").
std::string AbsoluteForm(const boost::urls::url_view& url);
// The authority the logs name: the host, with the port when it isn't the scheme's own.
std::string AuthorityOf(const boost::urls::url_view& url);
// The host alone (an IPv6 address in brackets).
std::string HostOf(const boost::urls::url_view& url);

}  // namespace trd::daemon::remote
