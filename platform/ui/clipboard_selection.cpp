#include "platform/ui/clipboard_selection.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>

namespace trd::platform::ui {

namespace {

GtkClipboard* Clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs `work` on the main thread, which fulfils the promise it is given; waits
// for the answer at most `limit`, else gives `fallback`.
template <class T, class Work>
T OnMain(MainThread& main, Work work, T fallback) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  main.post([promise, work = std::move(work)]() mutable { work(std::move(promise)); });
  if (answer.wait_for(ClipboardSelection::kWait) != std::future_status::ready) return fallback;
  return answer.get();
}

}  // namespace

// What this process offers while it owns the selection.
struct ClipboardSelection::Owned {
  std::string text;
  std::vector<std::string> marks;
};

std::shared_ptr<ClipboardSelection> ClipboardSelection::Create(std::shared_ptr<MainThread> main,
                                                               std::string concealedType) {
  std::shared_ptr<ClipboardSelection> selection(
      new ClipboardSelection(std::move(main), std::move(concealedType)));
  selection->handler_ = g_signal_connect(
      Clipboard(), "owner-change",
      G_CALLBACK((+[](GtkClipboard*, GdkEventOwnerChange* e, gpointer self) {
        // A window of this process owning the selection is our own write,
        // counted when it was made.
        const bool ours = e->owner && gdk_window_get_window_type(e->owner) != GDK_WINDOW_FOREIGN;
        static_cast<ClipboardSelection*>(self)->ownerChanged(ours);
      })),
      selection.get());
  return selection;
}

ClipboardSelection::~ClipboardSelection() {
  if (handler_) g_signal_handler_disconnect(Clipboard(), handler_);
}

void ClipboardSelection::ownerChanged(bool ours) {
  if (!ours) ++changes_;
}

std::vector<std::string> ClipboardSelection::Types() {
  using Result = std::vector<std::string>;
  struct Request {
    std::shared_ptr<std::promise<Result>> promise;
    std::string concealedType;
    Result types;
  };
  return OnMain<Result>(
      *main_,
      [concealed = concealedType_](std::shared_ptr<std::promise<Result>> promise) {
        auto* request = new Request{std::move(promise), concealed, {}};
        gtk_clipboard_request_targets(
            Clipboard(),
            +[](GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
              std::unique_ptr<Request> request(static_cast<Request*>(data));
              bool hint = false;
              for (gint i = 0; i < n; ++i) {
                gchar* name = gdk_atom_name(atoms[i]);
                request->types.emplace_back(name);
                hint = hint || request->types.back() == kPasswordHintTarget;
                g_free(name);
              }
              if (!hint) {
                request->promise->set_value(std::move(request->types));
                return;
              }
              // The hint's value decides; one that can't be read counts as secret.
              gtk_clipboard_request_contents(
                  Clipboard(), gdk_atom_intern_static_string(kPasswordHintTarget),
                  +[](GtkClipboard*, GtkSelectionData* data, gpointer raw) {
                    std::unique_ptr<Request> request(static_cast<Request*>(raw));
                    const gint length = data ? gtk_selection_data_get_length(data) : -1;
                    const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
                    const bool readable = length >= 0 && bytes;
                    const std::string value =
                        readable ? std::string(reinterpret_cast<const char*>(bytes),
                                               static_cast<size_t>(length))
                                 : std::string();
                    if (!readable || value == "secret") {
                      request->types.push_back(request->concealedType);
                    }
                    request->promise->set_value(std::move(request->types));
                  },
                  request.release());
            },
            request);
      },
      Result{});
}

std::optional<std::string> ClipboardSelection::Text() {
  using Result = std::optional<std::string>;
  return OnMain<Result>(
      *main_,
      [](std::shared_ptr<std::promise<Result>> promise) {
        gtk_clipboard_request_text(
            Clipboard(),
            +[](GtkClipboard*, const gchar* text, gpointer data) {
              std::unique_ptr<std::shared_ptr<std::promise<Result>>> promise(
                  static_cast<std::shared_ptr<std::promise<Result>>*>(data));
              (*promise)->set_value(text ? Result(std::string(text)) : std::nullopt);
            },
            new std::shared_ptr<std::promise<Result>>(std::move(promise)));
      },
      Result{});
}

int64_t ClipboardSelection::Write(const std::string& text, const std::vector<std::string>& marks) {
  auto self = shared_from_this();
  return OnMain<int64_t>(
      *main_,
      [self, owned = Owned{text, marks}](std::shared_ptr<std::promise<int64_t>> promise) {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        for (size_t i = 0; i < owned.marks.size(); ++i) {
          gtk_target_list_add(list, gdk_atom_intern(owned.marks[i].c_str(), FALSE), 0,
                              static_cast<guint>(i + 1));
        }
        gint n = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
        gtk_target_list_unref(list);
        // Offered to every program of this display; never handed to a
        // clipboard manager that would keep it after the indicator exits.
        auto* offered = new Owned(owned);
        const bool set = gtk_clipboard_set_with_data(
            Clipboard(), targets, static_cast<guint>(n),
            +[](GtkClipboard*, GtkSelectionData* data, guint info, gpointer raw) {
              const auto* owned = static_cast<const Owned*>(raw);
              if (info == 0) {
                gtk_selection_data_set_text(data, owned->text.c_str(),
                                            static_cast<gint>(owned->text.size()));
              } else {
                gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                       reinterpret_cast<const guchar*>(""), 0);
              }
            },
            +[](GtkClipboard*, gpointer raw) { delete static_cast<Owned*>(raw); }, offered);
        gtk_target_table_free(targets, n);
        if (set) {
          ++self->changes_;
        } else {
          delete offered;  // not taken: no clear callback will free it
        }
        promise->set_value(self->changes_.load());
      },
      changes_.load());
}

}  // namespace trd::platform::ui
