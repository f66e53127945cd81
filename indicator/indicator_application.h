// The application's side of the viewer input filter: every pointer and key
// event the display server delivers to the indicator passes `filter` before
// the toolkit sees it (at dispatch and in every nested event loop alike), and
// a viewer's injected event goes to `onViewerInput` instead, so it never
// reaches a window, view or control of the indicator.
#pragma once

#include <functional>

#include "platform/ui/system_event.h"

namespace trd::indicator {

class IndicatorApplication {
 public:
  std::function<void(const platform::ui::SystemEvent&)> onViewerInput =
      [](const platform::ui::SystemEvent&) {};

  // True when the event is diverted: the toolkit must then drop it.
  bool filter(const platform::ui::SystemEvent& event);
};

}  // namespace trd::indicator
