// trd-login-window: what the local run's console shows while nobody is signed in. It covers
// the whole screen with a sign-in prompt (the machine's name, a name and a password field and a
// Sign In button), as the person at the machine would see it. Nothing is checked or signed in:
// what is typed stays in the fields; what the name field holds is printed at each change
// ("Name field: ...", one line each; the password field's never is). It runs until it is ended.
//
//   trd-login-window          (on the display of DISPLAY)
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr char kStyle[] = R"(
window.login { background-image: linear-gradient(to bottom, #3a4f6b, #1c2535); }
.login .prompt { background-color: rgba(255, 255, 255, 0.12); border-radius: 14px;
                 padding: 28px 36px; }
.login .machine { color: #ffffff; font-size: 22px; font-weight: bold; }
.login .hint { color: #d6deea; font-size: 13px; }
.login .clock { color: #ffffff; font-size: 48px; font-weight: 300; }
.login entry { min-width: 260px; min-height: 30px; }
.login button.sign-in { background-image: none; background-color: #2f7de1; color: #ffffff;
                        border: none; min-height: 30px; }
)";

// The avatar: a round plate with a person's head and shoulders.
gboolean DrawAvatar(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double size = gtk_widget_get_allocated_width(widget);
  const double c = size / 2;
  cairo_set_source_rgb(cr, 0.78, 0.82, 0.88);
  cairo_arc(cr, c, c, c, 0, 2 * G_PI);
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 0.45, 0.52, 0.62);
  cairo_arc(cr, c, c * 0.78, c * 0.36, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_arc(cr, c, c * 1.9, c * 0.8, 0, 2 * G_PI);
  cairo_fill(cr);
  return FALSE;
}

GtkWidget* Label(const char* text, const char* style_class) {
  GtkWidget* label = gtk_label_new(text);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
  return label;
}

GtkWidget* Entry(const char* placeholder, bool secret) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
  gtk_entry_set_visibility(GTK_ENTRY(entry), !secret);
  return entry;
}

void NameChanged(GtkEditable* name, gpointer) {
  g_print("Name field: %s\n", gtk_entry_get_text(GTK_ENTRY(name)));
}

gboolean ShowTime(gpointer clock) {
  GDateTime* now = g_date_time_new_now_local();
  gchar* text = g_date_time_format(now, "%H:%M");
  gtk_label_set_text(GTK_LABEL(clock), text);
  g_free(text);
  g_date_time_unref(now);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    g_printerr("Usage: trd-login-window (on the display of DISPLAY)\n");
    return 64;
  }
  // Each line is whole in the log as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("trd-login-window: the display can't be opened\n");
    return 1;
  }
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "login");
  gtk_window_set_title(GTK_WINDOW(window), "Login Window");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  // The whole screen: every monitor's place together.
  GdkDisplay* display = gdk_display_get_default();
  GdkRectangle whole{};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle place;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &place);
    if (i == 0) {
      whole = place;
    } else {
      gdk_rectangle_union(&whole, &place, &whole);
    }
  }
  gtk_window_move(GTK_WINDOW(window), whole.x, whole.y);
  gtk_window_set_default_size(GTK_WINDOW(window), whole.width, whole.height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* clock = Label("", "clock");
  gtk_widget_set_margin_top(clock, 60);
  ShowTime(clock);
  g_timeout_add_seconds(1, ShowTime, clock);
  gtk_box_pack_start(GTK_BOX(page), clock, FALSE, FALSE, 0);

  GtkWidget* prompt = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_style_context_add_class(gtk_widget_get_style_context(prompt), "prompt");
  gtk_widget_set_halign(prompt, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(prompt, GTK_ALIGN_CENTER);
  GtkWidget* avatar = gtk_drawing_area_new();
  gtk_widget_set_size_request(avatar, 96, 96);
  gtk_widget_set_halign(avatar, GTK_ALIGN_CENTER);
  g_signal_connect(avatar, "draw", G_CALLBACK(DrawAvatar), nullptr);
  gtk_box_pack_start(GTK_BOX(prompt), avatar, FALSE, FALSE, 0);
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  gtk_box_pack_start(GTK_BOX(prompt), Label(host, "machine"), FALSE, FALSE, 0);
  GtkWidget* name = Entry("Name", false);
  g_signal_connect(name, "changed", G_CALLBACK(NameChanged), nullptr);
  gtk_box_pack_start(GTK_BOX(prompt), name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(prompt), Entry("Password", true), FALSE, FALSE, 0);
  GtkWidget* sign_in = gtk_button_new_with_label("Sign In");
  gtk_style_context_add_class(gtk_widget_get_style_context(sign_in), "sign-in");
  gtk_box_pack_start(GTK_BOX(prompt), sign_in, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(prompt), Label("Nobody is signed in.", "hint"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), prompt, TRUE, TRUE, 0);

  gtk_container_add(GTK_CONTAINER(window), page);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
