#include "platform/ui/toolkit.h"

#include <gtk/gtk.h>

#include <cmath>

namespace trd::platform::ui {

namespace {

class GLibMainThread final : public MainThread {
 public:
  void post(std::function<void()> work) override {
    auto* item = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        item, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::unique_ptr<Timer> timerAt(WallTime at, std::function<void()> work) override {
    const auto wait = at - now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return std::make_unique<GLibTimer>(static_cast<guint>(std::max<int64_t>(ms, 0)),
                                       std::move(work));
  }

  WallTime now() const override { return std::chrono::system_clock::now(); }

 private:
  class GLibTimer final : public Timer {
   public:
    GLibTimer(guint ms, std::function<void()> work)
        : state_(std::make_shared<State>(State{std::move(work), 0})) {
      state_->source = g_timeout_add_full(
          G_PRIORITY_DEFAULT, ms,
          [](gpointer data) -> gboolean {
            State& state = **static_cast<std::shared_ptr<State>*>(data);
            state.source = 0;
            // The work may invalidate or destroy this timer; it runs from a copy.
            std::function<void()> work = std::move(state.work);
            work();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<State>(state_),
          [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~GLibTimer() override { invalidate(); }
    void invalidate() override {
      if (state_->source) g_source_remove(state_->source);
      state_->source = 0;
    }

   private:
    struct State {
      std::function<void()> work;
      guint source;
    };
    std::shared_ptr<State> state_;  // shared with the main loop's source
  };
};

}  // namespace

bool InitToolkit() {
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

void RunMainLoop() { gtk_main(); }

void QuitMainLoop() { gtk_main_quit(); }

std::shared_ptr<MainThread> ToolkitMainThread() {
  static const std::shared_ptr<MainThread> main = std::make_shared<GLibMainThread>();
  return main;
}

}  // namespace trd::platform::ui
