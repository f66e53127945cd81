#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "daemon/sessions/session_operations.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::sessions {

// The three data channels of a viewer session, in their order of creation.
enum class InSessionChannel : int32_t { Control = 0, Input = 1, Clipboard = 2 };

class InSessionProtocol {
 public:
  static constexpr int kProtocolVersion = 1;
  static constexpr size_t kMaxMessageBytes = 65536;
  // "control", "input", "clipboard".
  static std::string_view Label(InSessionChannel channel);
};

// One part of a clipboard text, either way.
struct ClipboardPart {
  int64_t Id = 0;
  int32_t Part = 0;
  bool Last = false;
  std::string Text;  // UTF-8
  bool operator==(const ClipboardPart&) const = default;
};

// Messages to the viewer; each returns the message's UTF-8 bytes.
class AgentMessages {
 public:
  static constexpr size_t kMaxPartUnits = 8192;
  static constexpr int64_t kMaxId = 9007199254740991;  // 2^53 - 1

  static std::string Hello(AllowedOperations operations, bool ctrl_alt_del_available,
                           const std::optional<std::string>& agent_version);
  static std::string VideoTarget(uint32_t bitrate, uint32_t frame_rate);
  static std::string DesktopSwitching(ConsoleOwnerKind to, int seconds);
  static std::string DesktopSwitched();
  // `time_left` is told (rounded up to whole seconds) only with `blocked`,
  // which only a local Stop whose block is still ahead may carry.
  static std::string SessionEnded(SessionEndNotice notice, bool blocked,
                                  std::chrono::nanoseconds time_left);
  static std::string CtrlAltDelResult(CtrlAltDelOutcome outcome);
  // "notAllowed": a request the session's operations don't allow.
  static std::string CtrlAltDelResult(std::string_view outcome_text);
  static std::string ClipboardText(const ClipboardPart& part);
  static std::string ClipboardResult(int64_t id, ClipboardOutcome outcome);

  // The wire name of a notice; out of range for any other value.
  static std::string_view Name(SessionEndNotice notice);
  static void CheckId(int64_t id);
};

// Results of reading a viewer's message.
struct ViewerInput {
  std::vector<tovanremotedesktop::ipc::v1::ServiceToHelper> Messages;
  bool operator==(const ViewerInput& other) const;
};
struct CtrlAltDelRequest {
  bool operator==(const CtrlAltDelRequest&) const = default;
};
struct QualityRequest {
  int32_t MaxBitrate = 0;
  int32_t MaxFrameRate = 0;
  bool operator==(const QualityRequest&) const = default;
};
struct EndRequest {
  bool operator==(const EndRequest&) const = default;
};
using ViewerMessage =
    std::variant<ViewerInput, CtrlAltDelRequest, QualityRequest, EndRequest, ClipboardPart>;

enum class ViewerMessageDrop : int32_t {
  Binary = 0,
  TooLarge = 1,
  Malformed = 2,
  UnknownType = 3,
  Invalid = 4,
  NotAllowed = 5,
};
// "binary", "too large", "malformed", "of an unknown type", "invalid",
// "not allowed"; another value by its number.
std::string DescribeDrop(ViewerMessageDrop drop);

// The message read, or why it was dropped.
struct ViewerMessageRead {
  std::optional<ViewerMessage> Message;
  ViewerMessageDrop Reason = ViewerMessageDrop::Malformed;  // when there is no message

  static ViewerMessageRead Drop(ViewerMessageDrop reason) { return {std::nullopt, reason}; }
  bool IsDrop() const { return !Message.has_value(); }
  bool operator==(const ViewerMessageRead&) const = default;
};

class ViewerMessages {
 public:
  static constexpr int kMaxDepth = 8;
  // Reads one text message; never fails: each problem is a drop.
  static ViewerMessageRead Read(InSessionChannel channel, std::string_view message);
};

// Drops counted per reason; raised from several loops at once.
class ViewerMessageCounts {
 public:
  void Add(ViewerMessageDrop drop);
  int32_t Count(ViewerMessageDrop drop) const;
  bool Any() const;
  // "3 malformed, 1 not allowed"; "none" when nothing was dropped.
  std::string ToString() const;

 private:
  std::array<std::atomic<int32_t>, 6> counts_{};
};

class ClipboardParts {
 public:
  // Parts of at most 8192 UTF-16 units each; a surrogate pair is never cut.
  static std::vector<ClipboardPart> Split(int64_t id, std::string_view text);
};

enum class ClipboardAssemblyStatus : int32_t { Partial = 0, Complete = 1, TooLarge = 2, Stale = 3 };

struct ClipboardAssembled {
  std::optional<std::string> Text;
  int64_t Id = 0;
  ClipboardAssemblyStatus Status = ClipboardAssemblyStatus::Partial;
  int64_t ByteCount = 0;
  bool operator==(const ClipboardAssembled&) const = default;
};

// Puts a viewer's clipboard parts together; used by one loop only.
class ClipboardAssembly {
 public:
  static constexpr int64_t kMaxBytes = trd::ipc::ClipboardLimits::maxUtf8Bytes;
  ClipboardAssembled Accept(const ClipboardPart& part);
  void Reset();

 private:
  std::string text_;
  int64_t current_id_ = 0;
  int32_t next_part_ = 0;
  int64_t bytes_ = 0;
  int64_t last_id_ = 0;
};

// Keeps the log of the viewer's quality requests short.
class QualityLog {
 public:
  static constexpr int kLimit = 10;
  std::optional<std::string> OnQuality(const QualityRequest& request);
  std::optional<std::string> Rest();
  static std::string Describe(const QualityRequest& request);

 private:
  std::mutex mutex_;
  std::optional<QualityRequest> last_;
  int logged_ = 0;
  int not_logged_ = 0;
};

}  // namespace trd::daemon::sessions
