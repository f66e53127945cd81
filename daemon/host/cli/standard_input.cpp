#include "daemon/host/cli/standard_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "daemon/host/interop/failure.h"
#include "platform/events/event_descriptors.h"

namespace trd::daemon::host::cli {

namespace {

// Standard input itself: when it is closed, /dev/null takes descriptor 0.
class StandardInputStream final : public InputStream {
 public:
  StandardInputStream() : input_(base::UniqueDescriptor(0)) {}
  ~StandardInputStream() override { Close(); }
  size_t ReadFull(std::span<uint8_t> buffer, base::CancellationToken token) override {
    return input_.ReadFull(buffer, std::move(token));
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    input_.Close();
    int null = ::open("/dev/null", O_RDONLY);
    if (null > 0) {
      ::dup2(null, 0);
      ::close(null);
    }
  }

 private:
  DescriptorInput input_;
  bool closed_ = false;
};

}  // namespace

size_t DescriptorInput::ReadFull(std::span<uint8_t> buffer, base::CancellationToken token) {
  std::optional<platform::events::WakeEvent> wake = platform::events::WakeEvent::Open();
  if (!wake) {
    throw host::interop::IoException("eventfd failed: errno " + std::to_string(errno) + ".");
  }
  base::CancellationRegistration registration = token.Register([&wake] { wake->Signal(); });
  size_t got = 0;
  while (got < buffer.size()) {
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake->Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw host::interop::IoException("poll failed: errno " + std::to_string(errno) + ".");
    }
    if (fds[1].revents != 0) {
      registration.Dispose();
      base::ThrowCancelled();
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd_.Get(), buffer.data() + got, buffer.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw host::interop::IoException("read failed: errno " + std::to_string(errno) + ".");
    }
    got += static_cast<size_t>(n);
  }
  registration.Dispose();
  return got;
}

void DescriptorInput::Close() { fd_.Reset(); }

bool StandardInput::IsRedirected() { return ::isatty(0) == 0; }

std::unique_ptr<InputStream> StandardInput::Open() {
  return std::make_unique<StandardInputStream>();
}

}  // namespace trd::daemon::host::cli
