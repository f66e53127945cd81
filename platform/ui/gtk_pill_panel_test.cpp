// The pill's panel on an Xvfb display of the test's own: what of a viewer's line a narrow column
// cuts, read from the labels GTK laid out.
#include "platform/ui/gtk_pill_panel.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_wait.h"
#include "platform/screen/testing/xvfb.h"
#include "platform/ui/toolkit.h"

namespace trd::platform::ui {
namespace {

struct Shown {
  std::string text;
  bool cut = false;
  int width = 0;
};

void Collect(GtkWidget* widget, std::vector<Shown>* labels) {
  if (GTK_IS_LABEL(widget)) {
    GtkLabel* label = GTK_LABEL(widget);
    labels->push_back({gtk_label_get_text(label),
                       pango_layout_is_ellipsized(gtk_label_get_layout(label)) != 0,
                       gtk_widget_get_allocated_width(widget)});
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer out) {
          Collect(child, static_cast<std::vector<Shown>*>(out));
        },
        labels);
  }
}

std::vector<Shown> ShownLabels() {
  std::vector<Shown> labels;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) Collect(GTK_WIDGET(w->data), &labels);
  }
  g_list_free(windows);
  return labels;
}

// The labels of the panel's window as they are laid out once it is shown. GTK lays a window out
// at a tick of its frame clock once the X server has answered its resize, which may come after
// the events pending now: a label the fill made new is 1 pixel wide until then.
std::vector<Shown> Labels(GtkPillPanel& panel, const PanelContent& content) {
  panel.fill(content);
  panel.setContentSize(panel.fittingSize());
  panel.orderFront();
  std::vector<Shown> labels;
  const bool laid_out = base::testing::WaitUntil([&labels] {
    while (gtk_events_pending()) gtk_main_iteration();
    labels = ShownLabels();
    for (const Shown& l : labels) {
      if (!l.text.empty() && l.width <= 1) return false;
    }
    return !labels.empty();
  });
  EXPECT_TRUE(laid_out) << "the panel was never laid out";
  return labels;
}

const Shown* Find(const std::vector<Shown>& labels, const std::string& text) {
  for (const Shown& l : labels) {
    if (l.text == text) return &l;
  }
  return nullptr;
}

TEST(GtkPillPanel, ALongNameGivesWayAndWhatTheViewerDoesStaysWhole) {
  const auto xvfb = screen::testing::XvfbServer::Start(1280, 800);
  ASSERT_TRUE(xvfb);
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ASSERT_TRUE(InitToolkit());
  GtkPillPanel panel;
  panel.build("Stop");

  // A short line fits whole.
  const std::string verb = " is controlling your computer";
  const auto fits = Labels(panel, {{{"Ann" + verb, "1:05", 0, 3}}, std::nullopt, true, "hint"});
  ASSERT_TRUE(Find(fits, "Ann") && Find(fits, verb)) << fits.size();
  EXPECT_FALSE(Find(fits, "Ann")->cut);
  EXPECT_FALSE(Find(fits, verb)->cut);

  // A name as long as names are shown (48 characters) with the words: the column's cap cuts
  // the name, and the words and the time stay whole.
  const std::string name = "Zoë O’Brien 😀 from the very long helpdesk of th…";
  const auto cut = Labels(panel, {{{name + verb, "1:05", 0, name.size()}},
                                  std::nullopt,
                                  true,
                                  "Stop this session and block new connections for 5 minutes."});
  const Shown* shown_name = Find(cut, name);
  const Shown* shown_verb = Find(cut, verb);
  const Shown* shown_time = Find(cut, "1:05");
  ASSERT_TRUE(shown_name && shown_verb && shown_time) << cut.size();
  EXPECT_TRUE(shown_name->cut);
  EXPECT_FALSE(shown_verb->cut);
  EXPECT_FALSE(shown_time->cut);
  EXPECT_LE(shown_name->width + shown_verb->width + 10 + shown_time->width,
            GtkPillPanel::kColumnMaxWidth);
  EXPECT_GT(shown_name->width, 0);

  // A line without a part to cut, wider than the column, is cut at its end, as before.
  const std::string wide = std::string(48, 'W') + verb;
  const auto plain = Labels(panel, {{{wide, std::nullopt, 0, 0}}, std::nullopt, true, ""});
  ASSERT_TRUE(Find(plain, wide));
  EXPECT_TRUE(Find(plain, wide)->cut);
  EXPECT_LE(Find(plain, wide)->width, GtkPillPanel::kColumnMaxWidth);
  panel.orderOut();
}

}  // namespace
}  // namespace trd::platform::ui
