// The X event filter ahead of the toolkit: every XInput 2 pointer and key
// event delivered to the process is shown to `divert` first, as a SystemEvent
// naming the device it came from; an event it takes is removed before GTK
// dispatches it, so no window, button or nested event loop of the process
// ever sees it.
#pragma once

#include <functional>
#include <optional>

#include "platform/ui/system_event.h"

namespace trd::platform::ui {

using Divert = std::function<bool(const SystemEvent&)>;

// Installs the filter for the default display. Main thread; once.
void InstallInputFilter(Divert divert);

// The pointer or key event the toolkit is handling now, if any.
std::optional<SystemEvent> CurrentSystemEvent();

}  // namespace trd::platform::ui
