// The pill as GTK 3 draws it on X11: an override-redirect popup window (no
// window manager places, decorates or focuses it) kept on top by raising it
// whenever another window covers it, shaped to a rounded rectangle, with the
// dot, the text column (at most 520 pixels wide, names cut with an ellipsis
// before the words around them and their times are) and a red capsule Stop
// button.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/pill_surface.h"

typedef struct _GtkWidget GtkWidget;

namespace trd::platform::ui {

class GtkPillPanel final : public PillSurface {
 public:
  // Sizes of the view tree, in pixels.
  static constexpr int kCornerRadius = 22;
  static constexpr int kColumnMaxWidth = 520;
  static constexpr int kDotSize = 8;
  static constexpr int kStopHeight = 28;
  static constexpr int kStopExtraWidth = 28;

  GtkPillPanel();
  ~GtkPillPanel() override;

  bool built() const override { return window_ != nullptr; }
  void build(const std::string& stopTitle) override;
  void fill(const PanelContent& content) override;
  Size fittingSize() override;
  Rect frame() const override;
  void setContentSize(Size size) override;
  void setFrameOrigin(Point origin) override;
  void orderFront() override;
  void orderOut() override;
  bool visible() const override;
  bool isHandle(Point windowPoint) const override;
  PanelEventPlace place(const SystemEvent& event) const override;
  bool locallyGrabbed() const override { return grabbed_.has_value(); }

  // The panel's X window, 0 before it is built.
  unsigned long xWindow() const;

  struct Views;

 private:
  void applyFrame();
  void reshape(int width, int height);

  GtkWidget* window_ = nullptr;
  std::unique_ptr<Views> views_;
  // The frame in X11's coordinates: kept here, since the window applies moves
  // and sizes on its own time.
  int x_ = 0;
  int y_ = 0;
  int width_ = 1;
  int height_ = 1;
  std::optional<Point> grabbed_;
  int shapedWidth_ = 0;
  int shapedHeight_ = 0;
};

}  // namespace trd::platform::ui
