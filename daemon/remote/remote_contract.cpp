#include "daemon/remote/remote_contract.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

namespace trd::daemon::remote {

namespace {

// A character set as a table of the 128 ASCII characters, built once.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view members) {
    for (char c : members) in_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool Has(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return u < 128 && in_[u];
  }
  constexpr bool All(std::string_view text) const {
    for (char c : text) {
      if (!Has(c)) return false;
    }
    return true;
  }

 private:
  std::array<bool, 128> in_{};
};

constexpr CharSet kTokenAlphabet(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
constexpr CharSet kAddressCharacters("0123456789abcdefABCDEF:.");
constexpr CharSet kOpaqueAlphabet(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-");

bool IsVisibleAscii(std::string_view text) {
  for (char c : text) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsDefaultPort(const boost::urls::url_view& url) {
  if (!url.has_port()) return true;
  if (url.port().empty()) return true;
  const std::string scheme = LowerAscii(url.scheme());
  const auto port = url.port_number();
  return ((scheme == "https" || scheme == "wss") && port == 443) ||
         ((scheme == "http" || scheme == "ws") && port == 80);
}

// Reads `n` ASCII digits at `pos`; none when any isn't a digit.
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string OffsetTime::RoundTrip() const {
  using namespace std::chrono;
  const auto local = utc + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const auto in_day = local - day;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ticks = (in_day - h - m - s).count();
  const auto off = offset.count() < 0 ? -offset.count() : offset.count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}{}{:02}:{:02}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count(), ticks,
                     offset.count() < 0 ? '-' : '+', off / 60, off % 60);
}

bool RemoteContract::IsDeviceId(std::optional<std::string_view> text) {
  if (!text || text->size() != kDeviceIdLength) return false;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool RemoteContract::IsSessionId(std::optional<std::string_view> text) {
  if (!text || text->size() < 5 || text->size() > kMaxSessionIdLength) return false;
  return text->substr(0, 4) == "ses_" && kTokenAlphabet.All(text->substr(4));
}

bool RemoteContract::IsOpaqueId(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > kMaxOpaqueIdLength) return false;
  return kOpaqueAlphabet.All(*text);
}

std::optional<std::string> RemoteContract::IpAddressOf(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > kMaxAddressTextLength) return std::nullopt;
  if (!kAddressCharacters.All(*text)) return std::nullopt;
  const std::string input(*text);
  char canonical[INET6_ADDRSTRLEN];
  in_addr v4;
  if (::inet_pton(AF_INET, input.c_str(), &v4) == 1) {
    if (::inet_ntop(AF_INET, &v4, canonical, sizeof canonical) == nullptr) return std::nullopt;
    if (input != canonical) return std::nullopt;
    return input;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, input.c_str(), &v6) == 1) {
    if (::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical) == nullptr) return std::nullopt;
    return std::string(canonical);
  }
  return std::nullopt;
}

bool RemoteContract::IsRegistrationToken(std::optional<std::string_view> text) {
  return text && text->size() == kRegistrationTokenLength && kTokenAlphabet.All(*text);
}

bool RemoteContract::IsPlainText(std::optional<std::string_view> text, std::size_t max_length) {
  if (!text) return false;
  if (text->size() > INT32_MAX) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
  const auto length = static_cast<int32_t>(text->size());
  std::size_t units = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;  // malformed UTF-8, or an encoded surrogate
    units += c > 0xFFFF ? 2 : 1;
    if (units > max_length) return false;
    switch (u_charType(c)) {
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_SURROGATE:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
        return false;
      default:
        break;
    }
  }
  return true;
}

bool RemoteContract::IsHeaderToken(std::optional<std::string_view> text, std::size_t max_length) {
  return text && !text->empty() && text->size() <= max_length && IsVisibleAscii(*text);
}

bool RemoteContract::IsIceUrl(std::string_view text) {
  if (text.size() > kMaxIceUrlLength) return false;
  if (!(text.starts_with("stun:") || text.starts_with("turn:") || text.starts_with("turns:"))) {
    return false;
  }
  const std::size_t colon = text.find(':', 4);
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return false;
  return IsHeaderToken(text, kMaxIceUrlLength);
}

bool RemoteContract::IsLoopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return LowerAscii(url.encoded_host()) == "localhost";
    default:
      return false;
  }
}

namespace {

// The secure scheme, or the plain one to a loopback host when allowed; then a host, no user
// information, no query and no fragment.
bool IsServerAddress(const boost::urls::url_view& url, std::string_view secure_scheme,
                     std::string_view plain_scheme, bool allow_plain_loopback) {
  if (!url.has_scheme()) return false;
  const std::string scheme = LowerAscii(url.scheme());
  const bool secure = scheme == secure_scheme;
  const bool plain =
      allow_plain_loopback && scheme == plain_scheme && RemoteContract::IsLoopbackHost(url);
  if (!secure && !plain) return false;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  return !url.has_userinfo() && !url.has_query() && !url.has_fragment();
}

}  // namespace

bool RemoteContract::IsRelayUrl(const boost::urls::url_view& url, bool allow_plain_loopback) {
  return IsServerAddress(url, "wss", "ws", allow_plain_loopback);
}

bool RemoteContract::IsBaseAddress(const boost::urls::url_view& url, bool allow_plain_loopback) {
  return IsServerAddress(url, "https", "http", allow_plain_loopback) && url.encoded_path() == "/";
}

std::optional<OffsetTime> RemoteContract::TryTime(std::optional<std::string_view> text) {
  using namespace std::chrono;
  if (!text || text->size() < kMinTimeLength) return std::nullopt;
  const std::string_view t = *text;
  const auto year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2),
             hour = Digits(t, 11, 2), minute = Digits(t, 14, 2), second = Digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  std::size_t pos = 19;
  int64_t fraction = 0;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t digits = 0;
    ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && digits < 7) {
      fraction = fraction * 10 + (t[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t d = digits; d < 7; ++d) fraction *= 10;
  }
  minutes offset{0};
  const std::string_view zone = t.substr(pos);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = Digits(zone, 1, 2), om = Digits(zone, 4, 2);
    if (!oh || !om || *om > 59 || *oh * 60 + *om > 14 * 60) return std::nullopt;
    offset = minutes(*oh * 60 + *om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                           std::chrono::day(*day)};
  if (*year < 1 || !ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto local = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second);
  return OffsetTime{time_point_cast<Ticks>(local) + Ticks(fraction) - offset, offset};
}

std::optional<std::string_view> RemoteContract::StringOf(const base::json::JsonValue& element) {
  // The reader admits only strings whose escapes decode to valid text.
  return element.String();
}

int RemoteContract::RetryAfterSeconds(std::chrono::nanoseconds delay) {
  using namespace std::chrono;
  auto s = ceil<seconds>(delay).count();
  if (s < 1) s = 1;
  if (s > 300) s = 300;
  return static_cast<int>(s);
}

std::optional<std::chrono::seconds> RetryAfter::Parse(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  constexpr std::chrono::seconds kHour(3600);
  if (text.size() > 9) return kHour;
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value == 0) return std::nullopt;
  return value > 3600 ? kHour : std::chrono::seconds(value);
}

std::optional<std::chrono::seconds> RetryAfter::Parse(std::span<const std::string> values) {
  if (values.size() != 1) return std::nullopt;
  return Parse(values.front());
}

std::optional<boost::urls::url_view> ParseAbsoluteAddress(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_scheme()) return std::nullopt;
  return *parsed;
}

std::string HostOf(const boost::urls::url_view& url) { return LowerAscii(url.encoded_host()); }

std::string AuthorityOf(const boost::urls::url_view& url) {
  std::string authority = HostOf(url);
  if (!IsDefaultPort(url)) authority += ":" + std::string(url.port());
  return authority;
}

std::string AbsoluteForm(const boost::urls::url_view& url) {
  std::string form = LowerAscii(url.scheme()) + "://";
  if (url.has_userinfo()) form += std::string(url.encoded_userinfo()) + "@";
  form += AuthorityOf(url);
  const std::string path(url.encoded_path());
  form += path.empty() ? "/" : path;
  if (url.has_query()) form += "?" + std::string(url.encoded_query());
  if (url.has_fragment()) form += "#" + std::string(url.encoded_fragment());
  return form;
}

}  // namespace trd::daemon::remote
