#include "platform/ui/gtk_pill_panel.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/screen_coordinates.h"

// A vertical box whose width requests never pass a cap: its labels are cut
// with an ellipsis rather than widening the panel.
struct TrdCappedBox {
  GtkBox parent;
  int cap;
};
struct TrdCappedBoxClass {
  GtkBoxClass parent_class;
};
G_DEFINE_TYPE(TrdCappedBox, trd_capped_box, GTK_TYPE_BOX)

static void trd_capped_box_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(trd_capped_box_parent_class)->get_preferred_width(widget, minimum, natural);
  const int cap = reinterpret_cast<TrdCappedBox*>(widget)->cap;
  *minimum = std::min(*minimum, cap);
  *natural = std::min(*natural, cap);
}

static void trd_capped_box_preferred_width_for_height(GtkWidget* widget, gint height, gint* minimum,
                                                      gint* natural) {
  GTK_WIDGET_CLASS(trd_capped_box_parent_class)
      ->get_preferred_width_for_height(widget, height, minimum, natural);
  const int cap = reinterpret_cast<TrdCappedBox*>(widget)->cap;
  *minimum = std::min(*minimum, cap);
  *natural = std::min(*natural, cap);
}

static void trd_capped_box_class_init(TrdCappedBoxClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = trd_capped_box_preferred_width;
  widget->get_preferred_width_for_height = trd_capped_box_preferred_width_for_height;
}

static void trd_capped_box_init(TrdCappedBox* box) { box->cap = G_MAXINT; }

namespace trd::platform::ui {

namespace {

// The pill's colours (sRGB).
constexpr double kPillRed = 30 / 255.0, kPillGreen = 30 / 255.0, kPillBlue = 32 / 255.0;
constexpr double kPillAlpha = 0.8;
constexpr double kBorderAlpha = 0.16;
constexpr double kBorderWidth = 0.5;
// The dot: the system's green and red.
constexpr double kDotGreen[3] = {48 / 255.0, 209 / 255.0, 88 / 255.0};
constexpr double kDotRed[3] = {255 / 255.0, 69 / 255.0, 58 / 255.0};

constexpr const char* kStyle = R"css(
window.trd-pill { background-color: transparent; }
.trd-pill label { color: #ffffff; font-size: 13px; text-shadow: none; }
.trd-pill label.trd-quiet { color: rgba(255, 255, 255, 0.6); }
.trd-pill label.trd-hint { font-size: 11px; }
.trd-pill button.trd-stop,
.trd-pill button.trd-stop:hover {
  background-color: rgb(255, 59, 48);
  background-image: none;
  border: none;
  border-radius: 14px;
  box-shadow: none;
  text-shadow: none;
  outline: none;
  margin: 0;
  padding: 0 14px;
  min-height: 28px;
  min-width: 0;
}
.trd-pill button.trd-stop:active { background-color: shade(rgb(255, 59, 48), 0.8); }
.trd-pill button.trd-stop label { color: #ffffff; font-size: 13px; font-weight: 500; }
)css";

void InstallStyle() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

double CornerRadius(double height) {
  return std::min(height * 0.5, static_cast<double>(GtkPillPanel::kCornerRadius));
}

void RoundedPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

void AddClass(GtkWidget* widget, const char* name) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

GtkWidget* Label(const std::string& text, bool quiet) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  if (quiet) AddClass(label, "trd-quiet");
  return label;
}

// A label that is never cut.
GtkWidget* Whole(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

}  // namespace

struct GtkPillPanel::Views {
  GtkWidget* background = nullptr;
  GtkWidget* dot = nullptr;
  GtkWidget* lines = nullptr;
  GtkWidget* hint = nullptr;
  GtkWidget* stop = nullptr;
  bool controlling = false;
};

GtkPillPanel::GtkPillPanel() : views_(std::make_unique<Views>()) {}

GtkPillPanel::~GtkPillPanel() {
  if (window_) gtk_widget_destroy(window_);
}

void GtkPillPanel::build(const std::string& stopTitle) {
  if (window_) return;
  InstallStyle();
  Views& v = *views_;

  v.lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  v.hint = Label("", true);
  AddClass(v.hint, "trd-hint");

  GtkWidget* column = GTK_WIDGET(g_object_new(trd_capped_box_get_type(), "orientation",
                                              GTK_ORIENTATION_VERTICAL, "spacing", 6, nullptr));
  reinterpret_cast<TrdCappedBox*>(column)->cap = kColumnMaxWidth;
  gtk_widget_set_margin_top(column, 6);
  gtk_widget_set_margin_bottom(column, 6);
  gtk_widget_set_margin_end(column, 14);  // the extra spacing after the column
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(column), v.lines, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), v.hint, FALSE, FALSE, 0);

  v.stop = gtk_button_new_with_label(stopTitle.c_str());
  AddClass(v.stop, "trd-stop");
  gtk_widget_set_can_focus(v.stop, FALSE);
  gtk_widget_set_valign(v.stop, GTK_ALIGN_CENTER);
  g_signal_connect(
      v.stop, "clicked",
      G_CALLBACK((+[](GtkButton*, gpointer self) { static_cast<GtkPillPanel*>(self)->onStop(); })),
      this);

  v.dot = gtk_drawing_area_new();
  gtk_widget_set_size_request(v.dot, kDotSize, kDotSize);
  gtk_widget_set_valign(v.dot, GTK_ALIGN_CENTER);
  g_signal_connect(v.dot, "draw", G_CALLBACK((+[](GtkWidget* w, cairo_t* cr, gpointer views) {
                     const double* c =
                         static_cast<Views*>(views)->controlling ? kDotRed : kDotGreen;
                     const double side = std::min(gtk_widget_get_allocated_width(w),
                                                  gtk_widget_get_allocated_height(w));
                     cairo_arc(cr, side / 2, side / 2, side / 2, 0, 2 * G_PI);
                     cairo_set_source_rgb(cr, c[0], c[1], c[2]);
                     cairo_fill(cr);
                     return FALSE;
                   })),
                   &v);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_margin_top(row, 8);
  gtk_widget_set_margin_start(row, 16);
  gtk_widget_set_margin_bottom(row, 8);
  gtk_widget_set_margin_end(row, 8);
  gtk_box_pack_start(GTK_BOX(row), v.dot, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), column, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), v.stop, FALSE, FALSE, 0);

  // The background takes the person's drags; Stop takes its own clicks.
  v.background = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(v.background), FALSE);
  gtk_widget_add_events(v.background,
                        GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
  gtk_container_add(GTK_CONTAINER(v.background), row);
  g_signal_connect(v.background, "button-press-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkPillPanel*>(data);
                     if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
                     const Point at = ScreenCoordinates::Current().FromX(e->x_root, e->y_root);
                     const Point origin = self->frame().origin();
                     self->grabbed_ = Point{at.x - origin.x, at.y - origin.y};
                     return TRUE;
                   })),
                   this);
  g_signal_connect(
      v.background, "motion-notify-event",
      G_CALLBACK((+[](GtkWidget*, GdkEventMotion* e, gpointer data) -> gboolean {
        auto* self = static_cast<GtkPillPanel*>(data);
        if (!self->grabbed_) return FALSE;
        const Point at = ScreenCoordinates::Current().FromX(e->x_root, e->y_root);
        self->setFrameOrigin(Point{at.x - self->grabbed_->x, at.y - self->grabbed_->y});
        return TRUE;
      })),
      this);
  g_signal_connect(v.background, "button-release-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkPillPanel*>(data);
                     if (e->button != 1 || !self->grabbed_) return FALSE;
                     self->grabbed_.reset();
                     self->onDragEnded();
                     return TRUE;
                   })),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_POPUP);
  AddClass(window_, "trd-pill");
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (gdk_screen_is_composited(screen)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
  }
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK);
  gtk_container_add(GTK_CONTAINER(window_), v.background);

  g_signal_connect(window_, "draw", G_CALLBACK((+[](GtkWidget* w, cairo_t* cr, gpointer) {
                     const double width = gtk_widget_get_allocated_width(w);
                     const double height = gtk_widget_get_allocated_height(w);
                     const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w));
                     cairo_save(cr);
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_set_source_rgba(cr, 0, 0, 0, 0);
                     cairo_paint(cr);
                     cairo_restore(cr);
                     const double r = CornerRadius(height);
                     RoundedPath(cr, 0, 0, width, height, r);
                     // Without a compositor nothing shows through: the tint is opaque.
                     cairo_set_source_rgba(cr, kPillRed, kPillGreen, kPillBlue,
                                           composited ? kPillAlpha : 1.0);
                     cairo_fill(cr);
                     const double inset = kBorderWidth / 2;
                     RoundedPath(cr, inset, inset, width - kBorderWidth, height - kBorderWidth,
                                 std::max(0.0, r - inset));
                     cairo_set_source_rgba(cr, 1, 1, 1, kBorderAlpha);
                     cairo_set_line_width(cr, kBorderWidth);
                     cairo_stroke(cr);
                     return FALSE;
                   })),
                   nullptr);
  g_signal_connect(window_, "size-allocate",
                   G_CALLBACK((+[](GtkWidget*, GdkRectangle* a, gpointer data) {
                     static_cast<GtkPillPanel*>(data)->reshape(a->width, a->height);
                   })),
                   this);
  // No window manager keeps an override-redirect window above others: the pill
  // raises itself whenever something covers it.
  g_signal_connect(window_, "visibility-notify-event",
                   G_CALLBACK((+[](GtkWidget* w, GdkEventVisibility* e, gpointer) -> gboolean {
                     if (e->state != GDK_VISIBILITY_UNOBSCURED) {
                       gdk_window_raise(gtk_widget_get_window(w));
                     }
                     return FALSE;
                   })),
                   nullptr);
  gtk_widget_show_all(v.background);
  gtk_widget_realize(window_);
}

void GtkPillPanel::reshape(int width, int height) {
  if (width == shapedWidth_ && height == shapedHeight_) return;
  shapedWidth_ = width;
  shapedHeight_ = height;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  RoundedPath(cr, 0, 0, width, height, CornerRadius(height));
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(window_, region);
  gtk_widget_input_shape_combine_region(window_, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

void GtkPillPanel::fill(const PanelContent& content) {
  Views& v = *views_;
  v.controlling = content.controlling;
  gtk_widget_queue_draw(v.dot);
  gtk_container_foreach(
      GTK_CONTAINER(v.lines), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
      nullptr);
  for (const PanelLine& line : content.lines) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    if (line.cutSize > 0 && line.cutAt + line.cutSize <= line.text.size()) {
      // The part that may be cut in a label of its own, between the words that stay whole: the
      // box shrinks the ellipsizing label first.
      GtkWidget* text = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      const std::string before = line.text.substr(0, line.cutAt);
      const std::string after = line.text.substr(line.cutAt + line.cutSize);
      if (!before.empty()) gtk_box_pack_start(GTK_BOX(text), Whole(before), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(text), Label(line.text.substr(line.cutAt, line.cutSize), false),
                         FALSE, FALSE, 0);
      if (!after.empty()) gtk_box_pack_start(GTK_BOX(text), Whole(after), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    } else {
      gtk_box_pack_start(GTK_BOX(box), Label(line.text, false), FALSE, FALSE, 0);
    }
    if (line.elapsed) {
      GtkWidget* elapsed = gtk_label_new(line.elapsed->c_str());
      AddClass(elapsed, "trd-quiet");
      // Digits of one width, so the time doesn't jitter as it counts; never cut.
      PangoAttrList* attributes = pango_attr_list_new();
      pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
      gtk_label_set_attributes(GTK_LABEL(elapsed), attributes);
      pango_attr_list_unref(attributes);
      gtk_box_pack_start(GTK_BOX(box), elapsed, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(v.lines), box, FALSE, FALSE, 0);
  }
  if (content.more) {
    gtk_box_pack_start(GTK_BOX(v.lines), Label(*content.more, true), FALSE, FALSE, 0);
  }
  gtk_label_set_text(GTK_LABEL(v.hint), content.hint.c_str());
  gtk_widget_show_all(v.lines);
}

Size GtkPillPanel::fittingSize() {
  GtkRequisition natural{0, 0};
  gtk_widget_get_preferred_size(views_->background, nullptr, &natural);
  return Size{static_cast<double>(natural.width), static_cast<double>(natural.height)};
}

Rect GtkPillPanel::frame() const {
  return ScreenCoordinates::Current().FromX(XRect{x_, y_, width_, height_});
}

void GtkPillPanel::setContentSize(Size size) {
  width_ = std::max(1, static_cast<int>(std::lround(size.width)));
  height_ = std::max(1, static_cast<int>(std::lround(size.height)));
  applyFrame();
}

void GtkPillPanel::setFrameOrigin(Point origin) {
  const XRect r = ScreenCoordinates::Current().ToX(
      Rect{origin.x, origin.y, static_cast<double>(width_), static_cast<double>(height_)});
  x_ = r.x;
  y_ = r.y;
  applyFrame();
}

void GtkPillPanel::applyFrame() {
  if (!window_) return;
  gtk_window_resize(GTK_WINDOW(window_), width_, height_);
  gtk_window_move(GTK_WINDOW(window_), x_, y_);
}

void GtkPillPanel::orderFront() {
  if (!window_) return;
  applyFrame();
  gtk_widget_show(window_);
  gdk_window_raise(gtk_widget_get_window(window_));
}

void GtkPillPanel::orderOut() {
  if (window_) gtk_widget_hide(window_);
}

bool GtkPillPanel::visible() const { return window_ && gtk_widget_get_visible(window_); }

bool GtkPillPanel::isHandle(Point windowPoint) const {
  if (!window_ || !views_->stop) return false;
  const double x = windowPoint.x;
  const double y = height_ - windowPoint.y;  // from the window's top edge
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  int sx = 0, sy = 0;
  if (!gtk_widget_translate_coordinates(views_->stop, window_, 0, 0, &sx, &sy)) return true;
  GtkAllocation a;
  gtk_widget_get_allocation(views_->stop, &a);
  const bool onStop = x >= sx && x < sx + a.width && y >= sy && y < sy + a.height;
  return !onStop;
}

PanelEventPlace GtkPillPanel::place(const SystemEvent& event) const {
  PanelEventPlace at;
  at.screenLocation = event.screenLocation;
  const Point origin = frame().origin();
  at.windowLocation = Point{event.screenLocation.x - origin.x, event.screenLocation.y - origin.y};
  if (window_ && event.window != 0) {
    GdkWindow* own = gtk_widget_get_window(window_);
    GdkWindow* target = gdk_x11_window_lookup_for_display(gtk_widget_get_display(window_),
                                                          static_cast<Window>(event.window));
    at.inPanel = target && gdk_window_get_toplevel(target) == own;
  }
  return at;
}

unsigned long GtkPillPanel::xWindow() const {
  if (!window_ || !gtk_widget_get_realized(window_)) return 0;
  return GDK_WINDOW_XID(gtk_widget_get_window(window_));
}

}  // namespace trd::platform::ui
