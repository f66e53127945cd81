// Test support: an X client that covers the screen with a window, takes the
// keyboard focus and records every key, button and motion event it receives,
// with the keysym and text the keyboard mapping gives at that moment and
// whether the event came from an XTEST device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trd::platform::input::testing {

struct RecordedEvent {
  enum class Type { kKeyPress, kKeyRelease, kButtonPress, kButtonRelease, kMotion };
  Type type = Type::kMotion;
  int keycode = 0;
  uint32_t keysym = 0;
  std::string text;  // UTF-8 of the keysym's character, empty for other keys
  int button = 0;
  double x = 0;
  double y = 0;
  unsigned modifiers = 0;  // X modifier mask (1 Shift, 2 Lock, 4 Control, 8 Mod1...)
  bool from_xtest = false;
};

class XEventRecorder {
 public:
  explicit XEventRecorder(const std::string& display);
  ~XEventRecorder();
  XEventRecorder(const XEventRecorder&) = delete;
  XEventRecorder& operator=(const XEventRecorder&) = delete;

  bool ok() const { return ok_; }
  // Waits until at least `count` events of the kinds in `types` (all when
  // empty) were recorded, or the timeout passed; returns those events.
  std::vector<RecordedEvent> WaitFor(size_t count, std::vector<RecordedEvent::Type> types = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<RecordedEvent> Events();
  void Clear();
  // The text typed by the key presses recorded so far.
  std::string TypedText();
  // While paused the recorder reads nothing, as a busy client would: events
  // wait in its queue and are read later against the keyboard mapping of then.
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }

 private:
  void Run();

  void* display_ = nullptr;
  unsigned long window_ = 0;
  int xi_opcode_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::thread thread_;
};

}  // namespace trd::platform::input::testing
