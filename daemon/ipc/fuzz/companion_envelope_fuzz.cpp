// Fuzzes what a signed companion app controls on "companion.sock" once admitted: the frames of
// its requests, read by the daemon's own request reader with Stop, Close and Reopen counted and
// no grants or update check attached (their requests are violations). No input may crash or
// hang the reader: it ends at the end of the input. The actions carried out are, in order,
// those of the first frames that parse, and the reader ends as closed only when the input is
// whole frames.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon/ipc/companion_channel.h"
#include "daemon/ipc/fuzz/socket_input.h"

namespace {

namespace asio = boost::asio;
namespace ipc = trd::daemon::ipc;
using Case = ipc::pb::CompanionToService::MessageCase;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ipc::fuzz::Frames frames = ipc::fuzz::SplitFrames(
      data, size, static_cast<uint32_t>(ipc::CompanionChannel::kReadMaxBytes));
  std::vector<Case> carried_out;
  ipc::IndicatorEnd end;
  ipc::fuzz::RunOn(
      data, size, [&](asio::local::stream_protocol::socket& s) -> asio::awaitable<void> {
        ipc::CompanionSources sources;
        sources.Close =
            ipc::IndicatorClose{501, "fuzz", [&] { carried_out.push_back(Case::kClose); }};
        ipc::CompanionRequests requests;
        requests.Stop = [&] { carried_out.push_back(Case::kStop); };
        requests.Reopen = [&] { carried_out.push_back(Case::kReopen); };
        ipc::SenderCheckedSocket input(s, ::getpid());
        end = co_await ipc::CompanionChannel::ReadAsync(input, sources, requests, {});
      });

  if (!ipc::fuzz::CarriedOutInOrder<ipc::pb::CompanionToService>(frames, carried_out))
    __builtin_trap();
  if (end.Reason == ipc::IndicatorEndReason::Closed && !frames.Whole) __builtin_trap();
  if (end.Reason == ipc::IndicatorEndReason::Disconnected) __builtin_trap();
  return 0;
}
