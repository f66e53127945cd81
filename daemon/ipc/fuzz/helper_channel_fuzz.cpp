// Fuzzes what a hostile client controls: the bytes on the helper socket. Each
// input is written to a real socket pair and read by the daemon's own frame
// reader and helper channel, once as the handshake's first frame and once as
// the read loop after it, with the range checks of every message that parses.
// No input may crash, hang or make the reader allocate past its limit.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "daemon/ipc/fuzz/socket_input.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/helper_channel.h"
#include "daemon/ipc/helper_messages.h"

namespace {

namespace asio = boost::asio;
namespace ipc = trd::daemon::ipc;
using ipc::fuzz::RunOn;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The range checks on whatever the bytes parse to.
  ipc::pb::HelperToService message;
  if (message.ParseFromArray(data, static_cast<int>(size)))
    (void)ipc::HelperMessages::InRange(message);

  // The handshake's first frame.
  RunOn(data, size, [](asio::local::stream_protocol::socket& s) -> asio::awaitable<void> {
    (void)co_await ipc::Handshake::AcceptAsync(
        ipc::IpcChannel::Helper, s, s,
        std::function<ipc::CallerCheck()>([] { return ipc::CallerCheck::Allowed; }),
        std::chrono::seconds(5), {});
  });

  // The read loop after the handshake; a message handed on must be in range.
  RunOn(data, size, [](asio::local::stream_protocol::socket& s) -> asio::awaitable<void> {
    ipc::HelperEnd end = co_await ipc::HelperChannel::ReadAsync(
        s,
        [](const ipc::pb::HelperToService& m,
           trd::base::CancellationToken) -> asio::awaitable<void> {
          if (!ipc::HelperMessages::InRange(m)) __builtin_trap();
          co_return;
        },
        std::chrono::seconds(10), {});
    // With the input complete and the peer's end shut, the loop ends without a timeout.
    if (end.Reason == ipc::HelperEndReason::Hung) __builtin_trap();
  });
  return 0;
}
