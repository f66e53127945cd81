// Desktop tracking: decides when the desktop sequence moves on and what the
// daemon is told about the desktop, from readings of the console session and
// the two signals around an announced unlock. A plain value: its owner
// serialises calls and carries out the effects in order.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/shared/message_model.h"

namespace trd::agent::shared {

// Whether the console session's screen counts as locked.
struct SessionState {
  // The window server's names for "this session owns the console" and "its
  // screen is locked" in the console session dictionary.
  static constexpr std::string_view onConsoleKey = "kCGSSessionOnConsoleKey";
  static constexpr std::string_view screenIsLockedKey = "CGSSessionScreenIsLocked";

  // The console session dictionary: text keys to values of any type.
  using Dictionary = std::map<std::string, std::any, std::less<>>;

  explicit SessionState(bool screenLocked) : screenLocked(screenLocked) {}
  // None counts as locked; so does a session that doesn't own the console.
  // Otherwise a missing lock key is unlocked and a non-boolean one locked.
  explicit SessionState(const std::optional<Dictionary>& dictionary);

  bool screenLocked;

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

class DesktopTracker {
 public:
  struct Observation {
    struct UnlockAnnounced {
      friend bool operator==(const UnlockAnnounced&, const UnlockAnnounced&) = default;
    };
    struct UnlockUnconfirmed {
      friend bool operator==(const UnlockUnconfirmed&, const UnlockUnconfirmed&) = default;
    };
    using Value = std::variant<SessionState, UnlockAnnounced, UnlockUnconfirmed>;

    Value value;

    static Observation session(SessionState state) { return {state}; }
    // The system announced an unlock ahead of a reading that shows it.
    static Observation unlockAnnounced() { return {UnlockAnnounced{}}; }
    // The time for a reading to confirm an announced unlock has run out.
    static Observation unlockUnconfirmed() { return {UnlockUnconfirmed{}}; }

    friend bool operator==(const Observation&, const Observation&) = default;
  };

  struct Effect {
    // Input stamped with any other sequence is no longer wanted.
    struct InputBoundary {
      std::uint32_t sequence = 0;
      friend bool operator==(const InputBoundary&, const InputBoundary&) = default;
    };
    // A message for the daemon (always `desktopChanged`).
    struct Post {
      HelperMessage message;
      friend bool operator==(const Post&, const Post&) = default;
    };
    using Value = std::variant<InputBoundary, Post>;

    Value value;

    static Effect inputBoundary(std::uint32_t sequence) { return {InputBoundary{sequence}}; }
    static Effect post(HelperMessage message) { return {Post{std::move(message)}}; }

    template <class T>
    const T* as() const {
      return std::get_if<T>(&value);
    }

    friend bool operator==(const Effect&, const Effect&) = default;
  };

  explicit DesktopTracker(InputDesktop desktop) : desktop_(desktop) {}

  InputDesktop desktop() const { return desktop_; }
  // 0 until the first desktop is announced.
  std::uint32_t sequence() const { return sequence_; }
  std::optional<bool> screenLocked() const { return screenLocked_; }
  bool awaitingUnlock() const { return awaitingUnlock_; }

  std::vector<Effect> observe(const Observation& observation);
  std::vector<Effect> observe(SessionState state) { return observe(Observation::session(state)); }

  friend bool operator==(const DesktopTracker&, const DesktopTracker&) = default;

 private:
  std::uint32_t AnnounceNext();
  Effect Changed(bool locked) const;

  InputDesktop desktop_;
  std::uint32_t sequence_ = 0;
  std::optional<bool> screenLocked_;
  bool awaitingUnlock_ = false;
};

}  // namespace trd::agent::shared
