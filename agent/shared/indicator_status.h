// The indicator's view of the daemon: who is connected and how, who holds a
// close of remote access, and what the indicator may say back. Distinct from
// the schema messages of the same names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trd::agent::shared {

// What the indicator sends: the local clipboard text, or the local Stop.
struct IndicatorOutbound {
  struct ClipboardText {
    std::string text;  // UTF-8
    friend bool operator==(const ClipboardText& a, const ClipboardText& b);
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  using Value = std::variant<ClipboardText, Stop>;

  Value value;

  static IndicatorOutbound clipboardText(std::string text) {
    return {ClipboardText{std::move(text)}};
  }
  static IndicatorOutbound stop() { return {Stop{}}; }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const IndicatorOutbound&, const IndicatorOutbound&) = default;
};

enum class ViewerAccess { view, control };

enum class CloseBlockHolder { nobody, thisSignIn, another };

// One connected viewer as the indicator shows it.
class ViewerSession {
 public:
  using Instant = std::chrono::system_clock::time_point;

  ViewerSession(std::string displayName, ViewerAccess access, std::optional<Instant> startedAt,
                bool clipboard)
      : displayName_(std::move(displayName)),
        access_(access),
        startedAt_(startedAt),
        clipboard_(clipboard) {}

  const std::string& displayName() const { return displayName_; }
  ViewerAccess access() const { return access_; }
  const std::optional<Instant>& startedAt() const { return startedAt_; }
  bool clipboard() const { return clipboard_; }

  // Names compare by canonical equivalence.
  friend bool operator==(const ViewerSession& a, const ViewerSession& b);

 private:
  std::string displayName_;
  ViewerAccess access_;
  std::optional<Instant> startedAt_;
  bool clipboard_;
};

struct IndicatorStatus {
  IndicatorStatus() = default;
  IndicatorStatus(std::vector<ViewerSession> sessions, CloseBlockHolder closeBlock)
      : sessions(std::move(sessions)), closeBlock(closeBlock) {}

  // The shared empty status: no sessions, nobody holding a close.
  static const IndicatorStatus& none();

  std::vector<ViewerSession> sessions;  // in the order the daemon sent them
  CloseBlockHolder closeBlock = CloseBlockHolder::nobody;

  friend bool operator==(const IndicatorStatus&, const IndicatorStatus&) = default;
};

}  // namespace trd::agent::shared
