// The displays as the toolkit reports them (XRandR monitors, the primary one
// first, each with the work area the window manager leaves, where it gives
// one) and the Dock setting of this stand-in.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/pill_surface.h"

namespace trd::platform::ui {

class GdkScreenSource final : public ScreenSource {
 public:
  // Where the Dock setting is read: "<user config dir>/com.qk.vrx.remote-desktop/dock.ini",
  // key "orientation" of group "Dock" ("bottom", "left" or "right").
  static std::string DockSettingPath();
  static constexpr const char* kDefaultDockSide = "bottom";

  std::vector<Screen> screens() const override;
  // The setting's value; "bottom" when the file or the key is missing.
  std::string dockSide() const override;
};

}  // namespace trd::platform::ui
