// The platform facilities the agent's modes share, made once per process:
// posted events and virtual HID devices on the X server of $DISPLAY, the
// console session dictionary and its lock notices.
#pragma once

#include <memory>

#include "agent/app/desktop_follower.h"
#include "platform/console/session_dictionary.h"
#include "platform/input/posted_events.h"
#include "platform/input/virtual_hid.h"
#include "platform/input/x_connection.h"

namespace trd::agent::app {

struct SystemServices {
  std::shared_ptr<platform::input::XInputConnection> x;
  std::shared_ptr<platform::input::PostedEvents> events;
  std::shared_ptr<platform::input::VirtualHidSystem> hid;
  std::shared_ptr<const platform::console::SessionDictionarySource> sessions;
  std::shared_ptr<LockNoticeCenter> lockNotices;

  static SystemServices& get();
};

// The current session's on-console flag: "kCGSSessionOnConsoleKey" when it is
// a boolean, else false.
struct CGSessionConsoleReader {
  std::shared_ptr<const platform::console::SessionDictionarySource> source;
  bool isOn() const;
};

}  // namespace trd::agent::app
