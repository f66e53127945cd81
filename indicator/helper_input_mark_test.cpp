#include "indicator/helper_input_mark.h"

#include <gtest/gtest.h>

#include "indicator/indicator_application.h"
#include "platform/input/xtest_devices.h"

namespace trd::indicator {
namespace {

using platform::ui::SystemEvent;
using T = platform::ui::SystemEventType;
using K = HelperInputKind;

TEST(HelperInputMark, KindsOfTheMarkedTypes) {
  const std::pair<T, std::optional<K>> cases[] = {
      {T::leftMouseDown, K::press},
      {T::rightMouseDown, K::press},
      {T::otherMouseDown, K::press},
      {T::leftMouseUp, K::follow},
      {T::rightMouseUp, K::follow},
      {T::leftMouseDragged, K::follow},
      {T::rightMouseDragged, K::follow},
      {T::otherMouseUp, K::follow},
      {T::otherMouseDragged, K::follow},
      {T::mouseMoved, K::move},
      {T::scrollWheel, K::scroll},
      {T::keyDown, K::key},
      {T::keyUp, K::key},
      {T::flagsChanged, K::key},
      {T::other, std::nullopt},
  };
  for (const auto& [type, kind] : cases) {
    EXPECT_EQ(HelperInputMark::kind(type), kind) << static_cast<int>(type);
  }
}

TEST(HelperInputMark, OnlyTheCoreXTestDevicesMarkInput) {
  const std::string pointer(platform::input::kCoreXTestPointer);
  const std::string keyboard(platform::input::kCoreXTestKeyboard);
  struct Case {
    T type;
    std::string device;
    bool marked;
  };
  const Case cases[] = {
      {T::leftMouseDown, pointer, true},
      {T::keyDown, keyboard, true},  // keys are diverted like pointer events
      {T::scrollWheel, pointer, true},
      {T::other, pointer, false},                         // crossing, focus, touch: never diverted
      {T::leftMouseDown, "person XTEST pointer", false},  // another pair's own devices
      {T::leftMouseDown, "Virtual core pointer", false},
      {T::leftMouseDown, "Xvfb mouse", false},
      {T::leftMouseDown, "", false},
  };
  IndicatorApplication application;
  std::vector<SystemEvent> diverted;
  application.onViewerInput = [&](const SystemEvent& e) { diverted.push_back(e); };
  for (const Case& c : cases) {
    const SystemEvent event{c.type, c.device, 7, {1, 2}};
    EXPECT_EQ(HelperInputMark::isHelperInput(event), c.marked) << c.device;
    EXPECT_EQ(application.filter(event), c.marked) << c.device;
  }
  EXPECT_EQ(diverted.size(), 3u);
}

}  // namespace
}  // namespace trd::indicator
