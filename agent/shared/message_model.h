// The agent's own message model: what the daemon asks of the agent and what the
// agent tells the daemon, as plain values. The agent's parts never handle the
// generated IPC classes; the codec converts at the edge.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trd::agent::shared {

struct EncoderSettings {
  uint32_t targetBitrateBps = 0;
  uint32_t maxFrameRate = 0;
  friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

// A PC keyboard scan code (set 1); `extended` marks the keys behind the E0 prefix.
struct ScanCode {
  uint8_t code = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
  friend auto operator<=>(const ScanCode&, const ScanCode&) = default;
};

enum class MouseButton { left, right, middle, back, forward };
enum class InputDesktop { userSession, loginWindow };
enum class HelperGrant { screenRecording, accessibility, remoteDesktop };
// Declaration order is the sort order of every fault list the agent reports.
enum class HelperFault {
  noH264Encoder,
  captureUnavailable,
  screenRecordingDenied,
  accessibilityDenied,
  remoteDesktopDenied,
  grantsNeedRestart,
  remoteDesktopUnknown,
};

std::string_view Name(MouseButton button);
std::string_view Name(InputDesktop desktop);
std::string_view Name(HelperGrant grant);
std::string_view Name(HelperFault fault);

// True when the two UTF-8 texts are canonically equivalent.
bool CanonicallyEqual(std::string_view a, std::string_view b);

// One viewer input action.
struct InputEvent {
  struct PointerMove {
    uint32_t x = 0;
    uint32_t y = 0;
    friend bool operator==(const PointerMove&, const PointerMove&) = default;
  };
  struct PointerButton {
    MouseButton button = MouseButton::left;
    bool pressed = false;
    friend bool operator==(const PointerButton&, const PointerButton&) = default;
  };
  struct PointerWheel {
    int32_t deltaX = 0;
    int32_t deltaY = 0;
    friend bool operator==(const PointerWheel&, const PointerWheel&) = default;
  };
  struct Key {
    ScanCode key;
    bool pressed = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyWithCapsLock {
    ScanCode key;
    bool pressed = false;
    bool capsLock = false;
    friend bool operator==(const KeyWithCapsLock&, const KeyWithCapsLock&) = default;
  };
  struct Text {
    std::string text;  // UTF-8
    friend bool operator==(const Text& a, const Text& b) {
      return CanonicallyEqual(a.text, b.text);
    }
  };
  using Value = std::variant<PointerMove, PointerButton, PointerWheel, Key, KeyWithCapsLock, Text>;

  Value value;

  static InputEvent pointerMove(uint32_t x, uint32_t y) { return {PointerMove{x, y}}; }
  static InputEvent pointerButton(MouseButton b, bool pressed) {
    return {PointerButton{b, pressed}};
  }
  static InputEvent pointerWheel(int32_t dx, int32_t dy) { return {PointerWheel{dx, dy}}; }
  static InputEvent key(ScanCode k, bool pressed) { return {Key{k, pressed}}; }
  static InputEvent keyWithCapsLock(ScanCode k, bool pressed, bool caps) {
    return {KeyWithCapsLock{k, pressed, caps}};
  }
  static InputEvent text(std::string t) { return {Text{std::move(t)}}; }

  // A `keyWithCapsLock` as the plain `key` with the same code and state; every
  // other event unchanged.
  InputEvent withoutCapsLock() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// One request of the daemon.
struct DaemonMessage {
  struct StartVideo {
    EncoderSettings settings;
    friend bool operator==(const StartVideo&, const StartVideo&) = default;
  };
  struct EncoderSettingsChange {
    EncoderSettings settings;
    friend bool operator==(const EncoderSettingsChange&, const EncoderSettingsChange&) = default;
  };
  struct RequestGrants {
    HelperGrant grant = HelperGrant::screenRecording;
    friend bool operator==(const RequestGrants&, const RequestGrants&) = default;
  };
  struct Input {
    InputEvent event;
    uint32_t desktopSequence = 0;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct StopVideo {
    friend bool operator==(const StopVideo&, const StopVideo&) = default;
  };
  struct KeyframeRequest {
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
  };
  using Value = std::variant<StartVideo, EncoderSettingsChange, RequestGrants, Input, StopVideo,
                             KeyframeRequest>;

  Value value;

  static DaemonMessage startVideo(EncoderSettings s) { return {StartVideo{s}}; }
  static DaemonMessage encoderSettings(EncoderSettings s) { return {EncoderSettingsChange{s}}; }
  static DaemonMessage requestGrants(HelperGrant g) { return {RequestGrants{g}}; }
  static DaemonMessage input(InputEvent e, uint32_t sequence) {
    return {Input{std::move(e), sequence}};
  }
  static DaemonMessage stopVideo() { return {StopVideo{}}; }
  static DaemonMessage keyframeRequest() { return {KeyframeRequest{}}; }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const DaemonMessage&, const DaemonMessage&) = default;
};

// One report of the agent.
struct HelperMessage {
  struct Health {
    std::vector<HelperFault> faults;
    friend bool operator==(const Health&, const Health&) = default;
  };
  struct DesktopChanged {
    InputDesktop desktop = InputDesktop::userSession;
    uint32_t sequence = 0;
    bool screenLocked = false;
    friend bool operator==(const DesktopChanged&, const DesktopChanged&) = default;
  };
  struct VideoFormat {
    int64_t width = 0;
    int64_t height = 0;
    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
  };
  struct VideoFrame {
    uint64_t captureTimeMicros = 0;
    bool keyframe = false;
    std::vector<uint8_t> accessUnit;
    friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
  };
  struct UserStoppedSharing {
    friend bool operator==(const UserStoppedSharing&, const UserStoppedSharing&) = default;
  };
  using Value = std::variant<Health, DesktopChanged, VideoFormat, VideoFrame, UserStoppedSharing>;

  Value value;

  static HelperMessage health(std::vector<HelperFault> faults) {
    return {Health{std::move(faults)}};
  }
  static HelperMessage desktopChanged(InputDesktop d, uint32_t sequence, bool locked) {
    return {DesktopChanged{d, sequence, locked}};
  }
  static HelperMessage videoFormat(int64_t w, int64_t h) { return {VideoFormat{w, h}}; }
  static HelperMessage videoFrame(uint64_t micros, bool keyframe, std::vector<uint8_t> au) {
    return {VideoFrame{micros, keyframe, std::move(au)}};
  }
  static HelperMessage userStoppedSharing() { return {UserStoppedSharing{}}; }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const HelperMessage&, const HelperMessage&) = default;
};

}  // namespace trd::agent::shared

template <>
struct std::hash<trd::agent::shared::ScanCode> {
  size_t operator()(const trd::agent::shared::ScanCode& s) const noexcept {
    return (static_cast<size_t>(s.code) << 1) | (s.extended ? 1 : 0);
  }
};
