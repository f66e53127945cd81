#include "agent/app/system_services.h"

#include "platform/console/console_store.h"
#include "platform/input/x_posted_events.h"

namespace trd::agent::app {

SystemServices& SystemServices::get() {
  static SystemServices* services = [] {
    auto* s = new SystemServices();
    s->x = std::make_shared<platform::input::XInputConnection>("");
    s->events = std::make_shared<platform::input::XPostedEvents>(s->x);
    s->hid = std::make_shared<platform::input::XTestVirtualHidSystem>(s->x, [] {
      return platform::input::VirtualHidSwitches::FromFile(
          platform::input::VirtualHidSwitches::kDefaultPath);
    });
    auto lock = std::make_shared<platform::console::ScreenLockStore>(
        platform::console::ScreenLockStore::kDefaultPath);
    s->sessions = std::make_shared<platform::console::ConsoleSessionDictionary>(
        std::make_shared<platform::console::FileConsoleStore>(
            platform::console::FileConsoleStore::kDefaultPath),
        lock);
    s->lockNotices = std::make_shared<ScreenLockNoticeCenter>(lock);
    return s;
  }();
  return *services;
}

bool CGSessionConsoleReader::isOn() const {
  const auto d = source->CurrentDictionary();
  if (!d) return false;
  const auto it = d->find(platform::console::kOnConsoleKey);
  if (it == d->end()) return false;
  const bool* on = std::any_cast<bool>(&it->second);
  return on && *on;
}

}  // namespace trd::agent::app
