// Fuzzes what a local root client controls on "control.sock": the bytes after its connect,
// read by the daemon's own control connection (the Hello, then one request) with handlers that
// answer at once and no access-key hold (its request is a violation), and by the wait of a
// held connection for its close. No input may crash or hang either: the connection ends with a
// result, never by its time limits, which are far above what any input takes on a loaded
// machine (a real hang is libFuzzer's to report). A request whose frame doesn't parse is never
// carried out, and a handler is handed only a registration token that passes its check and an
// access key of 16 bytes. The wait ends as a violation exactly when a byte came.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "daemon/ipc/control_channel.h"
#include "daemon/ipc/fuzz/socket_input.h"

namespace {

namespace asio = boost::asio;
namespace ipc = trd::daemon::ipc;

constexpr uint32_t kFrameCap = 65536;
constexpr std::chrono::minutes kLimit{10};

void CheckKey(const ipc::AccessKeyBytes& key) {
  if (key && key->size() != ipc::ControlMessages::kAccessKeyBytes) __builtin_trap();
}

void CheckToken(const std::string& token) {
  if (!ipc::ControlMessages::IsRegistrationToken(token)) __builtin_trap();
}

// Handlers that count what they carry out and check what they are handed.
ipc::ControlHandlers Handlers(int& carried_out) {
  ipc::ControlHandlers h;
  h.Status = [&carried_out] {
    ++carried_out;
    return ipc::pb::StatusResponse();
  };
  h.Enroll = [&carried_out](
                 std::string token, ipc::AccessKeyBytes key,
                 trd::base::CancellationToken) -> asio::awaitable<ipc::pb::EnrollOutcome> {
    ++carried_out;
    CheckToken(token);
    CheckKey(key);
    co_return ipc::pb::ENROLL_OUTCOME_ENROLLED;
  };
  h.EnrollRemovingAccessKey =
      [&carried_out](std::string token,
                     trd::base::CancellationToken) -> asio::awaitable<ipc::pb::EnrollOutcome> {
    ++carried_out;
    CheckToken(token);
    co_return ipc::pb::ENROLL_OUTCOME_ENROLLED;
  };
  h.AccessKey = [&carried_out](
                    ipc::AccessKeyBytes key,
                    trd::base::CancellationToken) -> asio::awaitable<ipc::pb::AccessKeyResponse> {
    ++carried_out;
    CheckKey(key);
    co_return ipc::pb::AccessKeyResponse();
  };
  h.AccessKeyIfNone =
      [&carried_out](std::span<const uint8_t> key,
                     trd::base::CancellationToken) -> asio::awaitable<ipc::pb::AccessKeyResponse> {
    ++carried_out;
    CheckKey(key);
    co_return ipc::pb::AccessKeyResponse();
  };
  h.RemoveAccessKeyEndingProtection =
      [&carried_out](trd::base::CancellationToken) -> asio::awaitable<ipc::pb::AccessKeyResponse> {
    ++carried_out;
    co_return ipc::pb::AccessKeyResponse();
  };
  h.HoldForUpdate = [&carried_out] {
    ++carried_out;
    return ipc::pb::UPDATE_HOLD_OUTCOME_HELD;
  };
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The request is the second frame, after the Hello.
  const ipc::fuzz::Frames frames = ipc::fuzz::SplitFrames(data, size, kFrameCap);
  ipc::pb::ControlRequest request;
  const bool parses =
      frames.Bodies.size() >= 2 &&
      request.ParseFromArray(frames.Bodies[1].data(), static_cast<int>(frames.Bodies[1].size()));

  int carried_out = 0;
  ipc::fuzz::RunOn(data, size,
                   [&](asio::local::stream_protocol::socket& s) -> asio::awaitable<void> {
                     const ipc::ControlResult result = co_await ipc::ControlConnection::ServeAsync(
                         s, s, [] { return ipc::CallerCheck::Allowed; }, Handlers(carried_out),
                         kLimit, kLimit, {});
                     // With the input complete and the peer's end shut, no wait runs out.
                     if (result.Outcome == ipc::ControlOutcome::TimedOut) __builtin_trap();
                   });
  if (carried_out > 1 || (carried_out > 0 && !parses)) __builtin_trap();

  ipc::fuzz::RunOn(
      data, size, [&](asio::local::stream_protocol::socket& s) -> asio::awaitable<void> {
        const ipc::ControlResult result =
            co_await ipc::ControlConnection::WaitForCloseAsync(s, kLimit, {});
        const ipc::ControlOutcome expected = size > 0 ? ipc::ControlOutcome::ProtocolViolation
                                                      : ipc::ControlOutcome::AccessKeyHoldServed;
        if (result.Outcome != expected) __builtin_trap();
      });
  return 0;
}
