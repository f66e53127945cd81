// Fuzzes what the console user's indicator controls on "indicator.sock" once admitted: the
// frames of its requests, read by the daemon's own request reader with the Stop and Close
// actions counted and no clipboard, grants, menu or update check attached (their requests are
// violations, and a clipboard text is dropped). No input may crash or hang the reader: it ends
// at the end of the input. The actions carried out are, in order, those of the first frames
// that parse, and the reader ends as closed only when the input is whole frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon/ipc/fuzz/socket_input.h"
#include "daemon/ipc/indicator_channel.h"

namespace {

namespace asio = boost::asio;
namespace ipc = trd::daemon::ipc;
using Case = ipc::pb::IndicatorToService::MessageCase;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ipc::fuzz::Frames frames =
      ipc::fuzz::SplitFrames(data, size, static_cast<uint32_t>(ipc::IndicatorChannel::kMaxBytes));
  std::vector<Case> carried_out;
  ipc::IndicatorEnd end;
  ipc::fuzz::RunOn(data, size,
                   [&](asio::local::stream_protocol::socket& s) -> asio::awaitable<void> {
                     ipc::IndicatorRequests requests;
                     requests.OnStop = [&] { carried_out.push_back(Case::kStop); };
                     requests.OnClose = [&] { carried_out.push_back(Case::kClose); };
                     end = co_await ipc::IndicatorChannel::ReadAsync(s, std::move(requests), {});
                   });

  if (!ipc::fuzz::CarriedOutInOrder<ipc::pb::IndicatorToService>(frames, carried_out))
    __builtin_trap();
  if (end.Reason == ipc::IndicatorEndReason::Closed && !frames.Whole) __builtin_trap();
  if (end.Reason == ipc::IndicatorEndReason::Disconnected) __builtin_trap();
  return 0;
}
