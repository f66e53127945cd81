// Fuzzes what a viewer sends in a session: a text message on each data channel, read as the
// session reads it, and the clipboard parts it yields put together. No input may crash; the
// first byte picks the channel, the rest is the message.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "daemon/sessions/in_session_protocol.h"

using namespace trd::daemon::sessions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto channel = static_cast<InSessionChannel>(data[0] % 3);
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  const ViewerMessageRead read = ViewerMessages::Read(channel, message);
  if (read.IsDrop()) {
    (void)DescribeDrop(read.Reason);
    return 0;
  }
  if (message.size() > InSessionProtocol::kMaxMessageBytes) __builtin_trap();
  if (const auto* part = std::get_if<ClipboardPart>(&*read.Message)) {
    // Parts put together never give more than the clipboard's limit.
    static ClipboardAssembly assembly;
    const ClipboardAssembled assembled = assembly.Accept(*part);
    if (assembled.Text &&
        static_cast<int64_t>(assembled.Text->size()) > ClipboardAssembly::kMaxBytes)
      __builtin_trap();
  }
  return 0;
}
