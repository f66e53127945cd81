// A viewer on the clipboard relay for tests: attached with its account handoff, and the agent's
// report of an unlocked default desktop given, so texts cross both ways. It keeps the texts it
// was sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/remote/active_sessions.h"
#include "daemon/remote/console_users.h"
#include "daemon/sessions/clipboard_relay.h"

namespace trd::daemon::sessions::testing {

class ClipboardViewer final : public IClipboardSender {
 public:
  // Attaches a new viewer to `relay` and tells it the agent shows `account`'s unlocked desktop.
  static std::shared_ptr<ClipboardViewer> AttachTo(ClipboardRelay& relay,
                                                   const std::string& account = "ACCOUNT-A") {
    auto viewer = std::make_shared<ClipboardViewer>();
    relay.Attach(std::make_shared<remote::AccountHandoff>(nullptr), viewer);
    pb::HelperToService desktop;
    desktop.mutable_desktop_changed()->set_desktop(pb::INPUT_DESKTOP_DEFAULT);
    desktop.mutable_desktop_changed()->set_sequence(1);
    desktop.mutable_desktop_changed()->set_screen_locked(false);
    relay.OnHelperMessage(desktop, remote::ConsoleView{pb::INPUT_DESKTOP_DEFAULT,
                                                       remote::ConsoleOwner::SignedIn(account)});
    return viewer;
  }

  bool TrySendClipboard(const std::string& text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(text);
    return true;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

}  // namespace trd::daemon::sessions::testing
