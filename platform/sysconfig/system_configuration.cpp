#include "platform/sysconfig/system_configuration.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace trd::platform::sysconfig {

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Trim(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n";
  const size_t begin = text.find_first_not_of(kWhite);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(kWhite) - begin + 1));
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The first line of /etc/hostname that holds a name (comments skipped).
std::optional<std::string> HostName(const SystemConfigurationFiles& files) {
  std::optional<std::string> text = ReadFile(files.hostname);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const std::string name = Trim(line);
    if (!name.empty() && name[0] != '#') return name;
  }
  return std::nullopt;
}

std::optional<std::string> PrettyHostName(const SystemConfigurationFiles& files) {
  std::optional<std::string> text = ReadFile(files.machine_info);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string value = Trim(line.substr(16));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> NameOf(std::string_view key, const SystemConfigurationFiles& files) {
  if (key == "ComputerName") {
    if (std::optional<std::string> pretty = PrettyHostName(files)) return pretty;
    return HostName(files);
  }
  if (key == "LocalHostName") {
    std::optional<std::string> name = HostName(files);
    if (!name) return std::nullopt;
    return name->substr(0, name->find('.'));
  }
  if (key == "HostName") return HostName(files);
  return std::nullopt;
}

std::string DnsListing(std::string_view resolv_conf) {
  std::vector<std::string> domains;
  std::vector<std::string> servers;
  std::istringstream in{std::string(resolv_conf)};
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#' || words[0][0] == ';') continue;
    if (words[0] == "search" || words[0] == "domain") {
      // The last of these lines is the one in force.
      domains.assign(words.begin() + 1, words.end());
    } else if (words[0] == "nameserver" && words.size() > 1) {
      servers.push_back(words[1]);
    }
  }
  std::string out = "DNS configuration\n\nresolver #1\n";
  for (size_t i = 0; i < domains.size(); ++i) {
    out += "  search domain[" + std::to_string(i) + "] : " + domains[i] + "\n";
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    out += "  nameserver[" + std::to_string(i) + "] : " + servers[i] + "\n";
  }
  return out;
}

}  // namespace trd::platform::sysconfig
