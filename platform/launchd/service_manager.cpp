#include "platform/launchd/service_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/decimal.h"
#include "base/posix_files.h"

namespace trd::platform::launchd {

std::optional<GuiTarget> GuiTarget::Parse(std::string_view target) {
  constexpr std::string_view kDomain = "gui/";
  if (target.substr(0, kDomain.size()) != kDomain) return std::nullopt;
  target.remove_prefix(kDomain.size());
  size_t slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> uid = base::ParseDecimal<uint32_t>(target.substr(0, slash));
  std::string_view label = target.substr(slash + 1);
  if (!uid || label.empty() || label.find('/') != std::string_view::npos) return std::nullopt;
  return GuiTarget{*uid, std::string(label)};
}

std::string EncodeAnswer(const ServiceManagerAnswer& answer) {
  return std::to_string(answer.exit_code) + "\n" + answer.text;
}

std::optional<ServiceManagerAnswer> DecodeAnswer(std::string_view packet) {
  size_t line = packet.find('\n');
  if (line == std::string_view::npos) return std::nullopt;
  std::optional<int> code = base::ParseDecimal<int>(packet.substr(0, line));
  if (!code) return std::nullopt;
  return ServiceManagerAnswer{*code, std::string(packet.substr(line + 1))};
}

std::optional<ServiceManagerAnswer> AskServiceManager(std::string_view request,
                                                      const std::string& socket_path) {
  base::UniqueDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  pollfd p{fd.Get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, 10'000)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return std::nullopt;
  std::string packet(65536, '\0');
  ssize_t n = ::recv(fd.Get(), packet.data(), packet.size(), 0);
  if (n <= 0) return std::nullopt;
  packet.resize(static_cast<size_t>(n));
  return DecodeAnswer(packet);
}

}  // namespace trd::platform::launchd
