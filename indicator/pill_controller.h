// The pill: builds its panel on first need, fills it from a PillContent, sizes
// it, places it at its default position after a hide and holds it inside a
// display after that, hides it when there is nothing to show, turns Stop into
// `onStop`, and lets a viewer drag it by its handle within the main display.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "indicator/indicator_presentation.h"
#include "indicator/pill_placement.h"
#include "platform/ui/pill_surface.h"

namespace trd::indicator {

class PillController {
 public:
  PillController(std::shared_ptr<platform::ui::PillSurface> surface,
                 std::shared_ptr<const platform::ui::ScreenSource> screens);

  std::function<void()> onStop = [] {};

  void show(const PillContent& content);
  // A viewer's pointer event aimed at the indicator.
  void viewerInput(const platform::ui::SystemEvent& event);
  // Whether the panel exists and is visible.
  bool panelVisible() const;

  std::vector<PillDisplay> displays() const;
  // Moves the panel to its default position on the main display.
  void place();
  bool isHandle(Point windowPoint) const;

 private:
  void holdInDisplay();

  std::shared_ptr<platform::ui::PillSurface> surface_;
  std::shared_ptr<const platform::ui::ScreenSource> screens_;
  bool positioned_ = false;
  std::optional<Point> viewerGrab_;
};

}  // namespace trd::indicator
