#include "daemon/sessions/rtc_ice_servers.h"

#include <cctype>
#include <optional>
#include <string_view>

namespace trd::daemon::sessions {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsIpv4(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// A DNS name: labels of letters, digits and inner hyphens, 1 to 63
// characters each, at most 253 in all, not all digits (that would be a
// malformed address).
bool IsDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  bool all_numeric = true;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
      if (!IsDigit(c)) all_numeric = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_numeric;
}

bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The converted URL, or none when it can't be used.
std::optional<std::string> Convert(const std::string& url, const RtcIceServer& server) {
  const size_t colon = url.find(':');
  const std::string_view scheme =
      colon == std::string::npos ? std::string_view() : std::string_view(url).substr(0, colon);
  if (scheme != "stun" && scheme != "turn" && scheme != "turns") return std::nullopt;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  std::optional<std::string_view> query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const size_t port_colon = rest.find(':');
  const std::string_view host = rest.substr(0, port_colon);
  if (!IsIpv4(host) && !IsDnsName(host)) return std::nullopt;
  if (port_colon != std::string_view::npos && !IsPort(rest.substr(port_colon + 1))) {
    return std::nullopt;
  }
  if (scheme == "stun") {
    if (query.has_value()) return std::nullopt;
    std::string result = "stun://";
    result.append(rest);
    return result;
  }
  std::string suffix;
  if (query.has_value()) {
    if (scheme == "turn" && (*query == "transport=udp" || *query == "transport=tcp")) {
      suffix = "?";
      suffix.append(*query);
    } else if (!(scheme == "turns" && *query == "transport=tcp")) {
      return std::nullopt;
    }
  }
  if (server.Username.empty() || server.Credential.empty()) return std::nullopt;
  std::string result(scheme);
  result += "://";
  result += RtcIceServers::Escape(server.Username);
  result += ':';
  result += RtcIceServers::Escape(server.Credential);
  result += '@';
  result.append(rest);
  result += suffix;
  return result;
}

}  // namespace

std::string RtcIceServers::Escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

RtcIceServerUrls RtcIceServers::From(const std::vector<RtcIceServer>& servers) {
  RtcIceServerUrls result;
  for (const auto& server : servers) {
    for (const auto& url : server.Urls) {
      auto converted = Convert(url, server);
      if (!converted.has_value()) {
        ++result.LeftOut;
        continue;
      }
      result.Urls.push_back(std::move(*converted));
    }
  }
  return result;
}

}  // namespace trd::daemon::sessions
