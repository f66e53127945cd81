// The bridge's pasteboard over the X11 CLIPBOARD selection.
#pragma once

#include <memory>

#include "indicator/local_clipboard.h"
#include "platform/ui/clipboard_selection.h"

namespace trd::indicator {

class SystemPasteboard final : public Pasteboard {
 public:
  explicit SystemPasteboard(std::shared_ptr<platform::ui::ClipboardSelection> selection)
      : selection_(std::move(selection)) {}
  int64_t changeCount() override { return selection_->ChangeCount(); }
  std::vector<std::string> types() override { return selection_->Types(); }
  std::optional<std::string> text() override { return selection_->Text(); }
  int64_t write(const std::string& text) override {
    return selection_->Write(text, LocalClipboard::skipMarks());
  }

 private:
  std::shared_ptr<platform::ui::ClipboardSelection> selection_;
};

}  // namespace trd::indicator
