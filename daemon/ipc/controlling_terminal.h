// The command line's own terminal: "/dev/tty", the controlling terminal of the process, never
// standard input or output, so that an access key shown or typed never lands in a pipe or a
// log. It writes text, reads a line, reads a secret line with echo off (a SIGINT, SIGTERM or
// SIGQUIT meanwhile restores the settings and clears the screen before the signal ends the
// process), and clears the screen with its scroll-back once a key has been shown.
//
// Text crosses the terminal as UTF-8; ill-formed input bytes read as U+FFFD. Every buffer that
// held text read from or written to the terminal is zeroed after use, and lines come back in
// buffers that zero themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/posix_files.h"
#include "base/secret_bytes.h"

namespace trd::daemon::ipc {

// The terminal the access-key prompts talk to.
class ISecretTerminal {
 public:
  virtual ~ISecretTerminal() = default;
  // The text's bytes, written whole.
  virtual void Write(std::string_view text) = 0;
  // One write of the text and "\n".
  virtual void WriteLine(std::string_view text) = 0;
  // One line, without its line end; none at the end of input before any byte, on a read
  // failure, or for a line longer than 256 bytes.
  virtual std::optional<base::SecretBytes> ReadLineCore() = 0;
  // The prompt, then one line.
  std::optional<base::SecretBytes> ReadLine(std::string_view prompt) {
    Write(prompt);
    return ReadLineCore();
  }
  // The prompt, then one line read with echo off; none when the settings can't be read or
  // changed.
  virtual std::optional<base::SecretBytes> ReadSecret(std::string_view prompt) = 0;
  // Cursor home, erase the screen, erase the scroll-back; false when writing failed.
  virtual bool ClearScreen() = 0;
};

class ControllingTerminal final : public ISecretTerminal {
 public:
  static constexpr size_t kLineBytes = 256;
  static constexpr std::string_view kClearSequence = "\x1b[H\x1b[2J\x1b[3J";
  static constexpr const char* kPath = "/dev/tty";

  // The process's controlling terminal, or none when it has none.
  static std::unique_ptr<ControllingTerminal> Open() { return Open(kPath); }
  // The terminal at `path` (for tests: a pseudo-terminal's other end).
  static std::unique_ptr<ControllingTerminal> Open(const char* path);
  // Takes over an open descriptor.
  explicit ControllingTerminal(base::UniqueDescriptor fd) : fd_(std::move(fd)) {}

  int Descriptor() const { return fd_.Get(); }

  // A failing write raises an IoException "write failed: errno <n>.".
  void Write(std::string_view text) override;
  void WriteLine(std::string_view text) override;
  std::optional<base::SecretBytes> ReadLineCore() override;
  std::optional<base::SecretBytes> ReadSecret(std::string_view prompt) override;
  bool ClearScreen() override;

 private:
  base::UniqueDescriptor fd_;
};

}  // namespace trd::daemon::ipc
