// The X11 CLIPBOARD selection through GTK, for a reader on another thread:
// a change count raised by the selection's owner-change notices (and by this
// process's own writes, whose notices are not counted again), the targets of
// the current contents, its text as UTF-8, and writing a text with extra
// marker targets. GTK runs on the main thread, so every call but the change
// count is carried out there; the caller waits for it at most `kWait`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/main_thread.h"

namespace trd::platform::ui {

class ClipboardSelection : public std::enable_shared_from_this<ClipboardSelection> {
 public:
  static constexpr std::chrono::seconds kWait{5};
  // The target that password managers on X11 put beside a secret they copy
  // (with the value "secret"), and the type it is reported as.
  static constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";

  // Main thread. Copies that carry the password hint are reported with
  // `concealedType` among their types.
  static std::shared_ptr<ClipboardSelection> Create(std::shared_ptr<MainThread> main,
                                                    std::string concealedType);
  ~ClipboardSelection();

  // Any thread.
  int64_t ChangeCount() const { return changes_.load(); }
  // Not on the main thread. An unanswered request gives no types, no text.
  std::vector<std::string> Types();
  std::optional<std::string> Text();
  // Owns the selection with `text` and, as empty extra targets, `marks`; gives
  // the change count after the write.
  int64_t Write(const std::string& text, const std::vector<std::string>& marks);

  struct Owned;

 private:
  ClipboardSelection(std::shared_ptr<MainThread> main, std::string concealedType)
      : main_(std::move(main)), concealedType_(std::move(concealedType)) {}
  void ownerChanged(bool ours);

  std::shared_ptr<MainThread> main_;
  const std::string concealedType_;
  std::atomic<int64_t> changes_{0};
  unsigned long handler_ = 0;
};

}  // namespace trd::platform::ui
