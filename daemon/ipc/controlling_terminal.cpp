#include "daemon/ipc/controlling_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "daemon/host/interop/failure.h"
#include "daemon/ipc/interop/lib_system_processes.h"
#include "ipc/utf.h"

namespace trd::daemon::ipc {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGQUIT};

// What the signal handlers restore while a secret is read. One secret is read at a time in a
// process; the handlers only read this, and only while `active` is set.
struct EchoOffState {
  volatile sig_atomic_t active = 0;
  int fd = -1;
  termios saved{};
  std::array<struct sigaction, kSignals.size()> previous{};
};
EchoOffState g_echo_off;

void RestoreOnSignal(int signal) {
  if (g_echo_off.active) {
    ::tcsetattr(g_echo_off.fd, TCSAFLUSH, &g_echo_off.saved);
    (void)!::write(g_echo_off.fd, ControllingTerminal::kClearSequence.data(),
                   ControllingTerminal::kClearSequence.size());
  }
  // The signal goes on to do what it did before: the previous action is put back and the
  // signal raised again, to be delivered once this handler returns.
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal) ::sigaction(signal, &g_echo_off.previous[i], nullptr);
  }
  ::raise(signal);
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw host::interop::IoException("write failed: errno " + std::to_string(errno) + ".");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The bytes as UTF-8, every ill-formed subsequence replaced by U+FFFD.
base::SecretBytes Decode(std::string_view bytes) {
  static constexpr uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};
  base::SecretBytes text;
  for (size_t i = 0; i < bytes.size();) {
    trd::ipc::Utf8Char c = trd::ipc::DecodeUtf8At(bytes, i);
    if (c.wellFormed) {
      text.Append(std::span(reinterpret_cast<const uint8_t*>(bytes.data() + i), c.length));
    } else {
      text.Append(kReplacement);
    }
    i += c.length;
  }
  return text;
}

}  // namespace

std::unique_ptr<ControllingTerminal> ControllingTerminal::Open(const char* path) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  return std::make_unique<ControllingTerminal>(base::UniqueDescriptor(fd));
}

void ControllingTerminal::Write(std::string_view text) {
  WriteAll(fd_.Get(), text.data(), text.size());
}

void ControllingTerminal::WriteLine(std::string_view text) {
  base::SecretBytes line(text);
  static constexpr uint8_t kLineFeed[] = {'\n'};
  line.Append(kLineFeed);
  Write(line.View());
}

std::optional<base::SecretBytes> ControllingTerminal::ReadLineCore() {
  base::SecretBytes buffer(kLineBytes);
  size_t used = 0;
  for (;;) {
    uint8_t byte = 0;
    ssize_t n = ::read(fd_.Get(), &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (used == 0) return std::nullopt;
      return Decode(std::string_view(reinterpret_cast<const char*>(buffer.data()), used));
    }
    if (byte == '\n') {
      size_t end = used;
      while (end > 0 && buffer.data()[end - 1] == '\r') --end;
      return Decode(std::string_view(reinterpret_cast<const char*>(buffer.data()), end));
    }
    if (used == kLineBytes) return std::nullopt;  // refused whole, not cut
    buffer.data()[used++] = byte;
    byte = 0;
  }
}

std::optional<base::SecretBytes> ControllingTerminal::ReadSecret(std::string_view prompt) {
  std::optional<termios> read = interop::LibSystemTerminal::Read(fd_.Get());
  if (!read) return std::nullopt;
  const termios saved = *read;

  g_echo_off.fd = fd_.Get();
  g_echo_off.saved = saved;
  struct sigaction action {};
  action.sa_handler = RestoreOnSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &action, &g_echo_off.previous[i]);
  }
  g_echo_off.active = 1;

  std::optional<base::SecretBytes> line;
  if (interop::LibSystemTerminal::Apply(fd_.Get(), saved, /*echo=*/false)) {
    std::exception_ptr failure;
    try {
      Write(prompt);
      line = ReadLineCore();
    } catch (...) {
      failure = std::current_exception();
    }
    interop::LibSystemTerminal::Restore(fd_.Get(), saved);
    g_echo_off.active = 0;
    try {
      Write("\n");  // the Enter that wasn't echoed
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) {
      for (size_t i = kSignals.size(); i-- > 0;) {
        ::sigaction(kSignals[i], &g_echo_off.previous[i], nullptr);
      }
      std::rethrow_exception(failure);
    }
  }
  g_echo_off.active = 0;
  for (size_t i = kSignals.size(); i-- > 0;) {
    ::sigaction(kSignals[i], &g_echo_off.previous[i], nullptr);
  }
  return line;
}

bool ControllingTerminal::ClearScreen() {
  try {
    Write(kClearSequence);
    return true;
  } catch (const host::interop::IoException&) {
    return false;
  }
}

}  // namespace trd::daemon::ipc
