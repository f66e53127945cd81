// The state the input injectors keep between events: click counting, held keys
// and buttons, modifier kinds, and the queue between receiving and injecting.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "agent/shared/input_mapping.h"
#include "agent/shared/message_model.h"
#include "agent/shared/uptime.h"

namespace trd::agent::shared {

// Turns button presses into click counts (single, double, triple...).
class ClickCounter {
 public:
  // The longest gap, and the largest move in x and in y, between two presses
  // of one multi-click.
  static constexpr std::chrono::nanoseconds interval = std::chrono::milliseconds(500);
  static constexpr double maxDistance = 4.0;

  struct Press {
    MouseButton button = MouseButton::left;
    ScreenPoint location;
    std::chrono::nanoseconds time{};  // since a fixed start on a monotonic clock
    std::int64_t count = 0;
    friend bool operator==(const Press&, const Press&) = default;
  };

  // Records a press and returns its click count.
  std::int64_t press(MouseButton button, ScreenPoint location, std::chrono::nanoseconds time);
  // The count of that button's most recent press; 1 when it was never pressed.
  std::int64_t count(MouseButton button) const;

  friend bool operator==(const ClickCounter&, const ClickCounter&) = default;

 private:
  std::optional<Press> last_;
  std::map<MouseButton, std::int64_t> releaseCounts_;
};

// The four modifier kinds posted events carry as flags, in this order.
enum class ModifierKey { shift, control, option, command };

inline constexpr ModifierKey allModifierKeys[] = {ModifierKey::shift, ModifierKey::control,
                                                  ModifierKey::option, ModifierKey::command};

// The modifier kind of a key, or none (Caps Lock is none).
std::optional<ModifierKey> modifierKey(ScanCode key);

// The keys and buttons the agent pressed and has not released yet.
class HeldInput {
 public:
  // False only for the release of a key or button that is not held.
  bool shouldSend(const InputEvent& event) const;
  // Records a posted button or key event; a repeated press moves it to the end.
  void sent(const InputEvent& event);
  // Releases of every held button, then of every held key, most recent first.
  std::vector<InputEvent> releases() const;
  // The held modifier keys, in press order.
  std::vector<ScanCode> modifierKeys() const;
  std::set<ModifierKey> modifiers() const;
  bool isEmpty() const { return keys_.empty() && buttons_.empty(); }

  const std::vector<ScanCode>& keys() const { return keys_; }
  const std::vector<MouseButton>& buttons() const { return buttons_; }

  friend bool operator==(const HeldInput&, const HeldInput&) = default;

 private:
  std::vector<ScanCode> keys_;
  std::vector<MouseButton> buttons_;
};

// The bounded queue between the thread that receives input and the worker that
// injects it. It takes only input stamped with the awaited desktop sequence,
// merges runs of pointer moves, and carries a marker for a video stop.
class PendingInput {
 public:
  struct StopVideo {
    friend bool operator==(const StopVideo&, const StopVideo&) = default;
  };
  struct Item {
    std::variant<InputEvent, StopVideo> value;

    static Item input(InputEvent event) { return {std::move(event)}; }
    static Item stopVideo() { return {StopVideo{}}; }

    const InputEvent* event() const { return std::get_if<InputEvent>(&value); }
    bool isStopVideo() const { return std::holds_alternative<StopVideo>(value); }

    friend bool operator==(const Item&, const Item&) = default;
  };

  // False when the sequence is not the awaited one (nothing is awaited while
  // the desktop is 0) or the queue is full; a pointer move right behind another
  // one replaces it, even in a full queue.
  bool post(InputEvent event, std::uint32_t desktopSequence);
  // Appends a marker unless the last item already is one; neither the desktop
  // nor the capacity limits it.
  void postStopVideo();
  // Drops everything waiting and awaits input of `sequence` from now on.
  void switchDesktop(std::uint32_t sequence);
  // Drops everything waiting; the awaited desktop stays.
  void removeAll();
  std::optional<Item> take();

  std::int64_t count() const { return static_cast<std::int64_t>(waiting_.size()); }
  bool isEmpty() const { return waiting_.empty(); }
  std::uint32_t desktop() const { return desktop_; }

  friend bool operator==(const PendingInput&, const PendingInput&) = default;

 private:
  std::deque<Item> waiting_;
  std::uint32_t desktop_ = 0;
};

}  // namespace trd::agent::shared
