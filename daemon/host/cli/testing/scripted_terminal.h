// A terminal for the prompts' tests: what is written is kept as one screen text, each read
// answers the next scripted line (none once the script is used up), and a hook runs before a
// secret is answered, where a test loses a hold while the person types.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/ipc/controlling_terminal.h"

namespace trd::daemon::host::cli::testing {

class ScriptedTerminal final : public ipc::ISecretTerminal {
 public:
  // Lines to answer, in order; std::nullopt is the end of input.
  std::deque<std::optional<std::string>> lines;
  std::function<void()> before_secret;
  bool clear_works = true;
  int secrets_read = 0;

  void Write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    screen_ += text;
  }
  void WriteLine(std::string_view text) override {
    std::lock_guard lock(mutex_);
    screen_ += text;
    screen_ += '\n';
  }
  std::optional<base::SecretBytes> ReadLineCore() override {
    std::optional<std::string> line;
    {
      std::lock_guard lock(mutex_);
      if (lines.empty()) return std::nullopt;
      line = std::move(lines.front());
      lines.pop_front();
      if (line) screen_ += "<" + *line + ">\n";
    }
    if (!line) return std::nullopt;
    return base::SecretBytes(std::string_view(*line));
  }
  std::optional<base::SecretBytes> ReadSecret(std::string_view prompt) override {
    Write(prompt);
    ++secrets_read;
    if (before_secret) before_secret();
    std::lock_guard lock(mutex_);
    if (lines.empty()) return std::nullopt;
    std::optional<std::string> line = std::move(lines.front());
    lines.pop_front();
    screen_ += "<secret>\n";
    if (!line) return std::nullopt;
    return base::SecretBytes(std::string_view(*line));
  }
  bool ClearScreen() override {
    std::lock_guard lock(mutex_);
    screen_ += "<clear>";
    return clear_works;
  }
  std::string Screen() const {
    std::lock_guard lock(mutex_);
    return screen_;
  }

 private:
  mutable std::mutex mutex_;
  std::string screen_;
};

}  // namespace trd::daemon::host::cli::testing
