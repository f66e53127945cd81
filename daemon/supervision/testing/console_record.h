// Test helpers of the supervision's system tests: files written whole, as root's session
// manager writes them, and the console record naming a signed-in user.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace trd::daemon::supervision::testing {

inline constexpr const char* kConsoleRecord = "/run/com.qk.vrx.remote-desktop/console-user";

inline void WriteWhole(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::string part = path + ".part";
  {
    std::ofstream out(part);
    out << text;
  }
  ::chmod(part.c_str(), mode);
  std::filesystem::rename(part, path);
}

// The record of `uid` signed in at the console in audit session `session`, its one sign-in.
inline std::string SignInRecord(uint32_t uid, int32_t session) {
  return "Name=user" + std::to_string(uid) + "\nUID=" + std::to_string(uid) +
         "\nSession=" + std::to_string(session) + "\nSessionInfo=" + std::to_string(uid) + " " +
         std::to_string(session) + " 1\n";
}

inline void SignInAtConsole(uint32_t uid, int32_t session) {
  WriteWhole(kConsoleRecord, SignInRecord(uid, session));
}

}  // namespace trd::daemon::supervision::testing
