#include "daemon/sessions/rtc_sdp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace trd::daemon::sessions {

namespace {

// Calls `visit` with each line of `sdp`, without its CR or LF.
template <typename Visit>
void ForEachLine(std::string_view sdp, Visit&& visit) {
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    start = end + 1;
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string AmendOffer(std::string_view sdp, bool remb, int payload_type, size_t max_message_size) {
  const std::string rtcp_fb = fmt::format("a=rtcp-fb:{} ", payload_type);
  const std::string remb_line = fmt::format("a=rtcp-fb:{} goog-remb", payload_type);
  std::vector<std::string_view> lines;
  ForEachLine(sdp, [&](std::string_view line) { lines.push_back(line); });
  bool has_remb = false;
  bool has_max_message = false;
  // Index of the last rtcp-fb line of the payload type.
  size_t last_fb = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    has_remb = has_remb || lines[i] == remb_line;
    has_max_message = has_max_message || StartsWith(lines[i], "a=max-message-size:");
    if (StartsWith(lines[i], rtcp_fb)) last_fb = i;
  }
  std::string out;
  out.reserve(sdp.size() + 64);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    out += lines[i];
    out += "\r\n";
    if (remb && !has_remb && i == last_fb) {
      out += remb_line;
      out += "\r\n";
    }
    if (!has_max_message && StartsWith(lines[i], "a=sctp-port:")) {
      out += fmt::format("a=max-message-size:{}\r\n", max_message_size);
    }
  }
  return out;
}

int ExtensionIdOf(std::string_view sdp, std::string_view uri) {
  int found = 0;
  ForEachLine(sdp, [&](std::string_view line) {
    if (found != 0 || !StartsWith(line, "a=extmap:")) return;
    line.remove_prefix(9);
    // "<id>[/<direction>] <uri>[ <attributes>]"
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view rest = line.substr(space + 1);
    rest = rest.substr(0, rest.find(' '));
    if (rest != uri) return;
    const std::string_view id = line.substr(0, std::min(space, line.find('/')));
    if (id.empty() || id.size() > 2 || id.find_first_not_of("0123456789") != std::string::npos) {
      return;
    }
    const int value = std::stoi(std::string(id));
    if (value >= 1 && value <= 14) found = value;
  });
  return found;
}

std::vector<std::string> MidsOf(std::string_view sdp) {
  std::vector<std::string> mids;
  ForEachLine(sdp, [&](std::string_view line) {
    if (StartsWith(line, "m=")) mids.emplace_back();
    if (StartsWith(line, "a=mid:") && !mids.empty()) mids.back() = std::string(line.substr(6));
  });
  return mids;
}

std::string WithoutAttributePrefix(std::string_view candidate) {
  if (StartsWith(candidate, "a=")) candidate.remove_prefix(2);
  return std::string(candidate);
}

bool NamesMdnsHost(std::string_view candidate) {
  // The address is the fifth field: foundation, component, transport, priority, address.
  std::string_view field;
  for (int i = 0; i < 5; ++i) {
    const size_t start = candidate.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    candidate.remove_prefix(start);
    const size_t end = std::min(candidate.find_first_of(" \t"), candidate.size());
    field = candidate.substr(0, end);
    candidate.remove_prefix(end);
  }
  constexpr std::string_view kSuffix = ".local";
  if (field.size() <= kSuffix.size()) return false;
  const std::string_view tail = field.substr(field.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace trd::daemon::sessions
