// How the service manager's tool reaches the service manager's stand-in: trd-launchd listens
// on a root-only socket, and `launchctl` asks it one question per connection ("print <target>"
// or "kickstart -k <target>"), answered with the tool's exit code and text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trd::platform::launchd {

inline constexpr const char* kServiceManagerSocket = "/run/com.qk.vrx.remote-desktop/launchd.sock";

// A job of a user's "gui/<uid>" domain, named by its service target "gui/<uid>/<label>".
struct GuiTarget {
  uint32_t user_id = 0;
  std::string label;
  static std::optional<GuiTarget> Parse(std::string_view target);
  std::string Text() const { return "gui/" + std::to_string(user_id) + "/" + label; }
  friend bool operator==(const GuiTarget&, const GuiTarget&) = default;
};

struct ServiceManagerAnswer {
  int exit_code = 1;
  std::string text;
  friend bool operator==(const ServiceManagerAnswer&, const ServiceManagerAnswer&) = default;
};

// The answer's packet: the exit code in decimal, a line feed, the text.
std::string EncodeAnswer(const ServiceManagerAnswer& answer);
std::optional<ServiceManagerAnswer> DecodeAnswer(std::string_view packet);

// Asks the service manager; none when it doesn't listen or doesn't answer within 10 s (a
// kickstart waits for the job it restarts to end).
std::optional<ServiceManagerAnswer> AskServiceManager(
    std::string_view request, const std::string& socket_path = kServiceManagerSocket);

// The exit code of a request for a job that isn't loaded (the service manager's own).
inline constexpr int kNoSuchJob = 113;

}  // namespace trd::platform::launchd
