#pragma once

// Asks the system for a missing grant at most once per grant and agent
// process, on a serial queue of its own, and only when the grant isn't there.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/helper_log.h"
#include "base/serial_queue.h"
#include "platform/grants/grant_store.h"
#include "platform/screen/screen_capture.h"

namespace trd::agent::capture {

class SystemGrantsRequester final : public shared::GrantsRequesting,
                                    public std::enable_shared_from_this<SystemGrantsRequester> {
 public:
  struct Grant {
    std::function<bool()> has;
    std::function<void()> request;
  };
  using Run = std::function<void(std::function<void()>)>;

  SystemGrantsRequester(std::map<shared::HelperGrant, Grant> grants, Run run,
                        std::function<void()> onRequest);

  // The system's requester: its queue "com.qk.vrx.remote-desktop.agent.grants"
  // and the system table.
  static std::shared_ptr<SystemGrantsRequester> system(
      shared::HelperLog& log, std::function<bool()> consentReadable,
      std::function<void()> onRequest, std::shared_ptr<platform::screen::ScreenCapture> screen,
      platform::grants::GrantStore store = platform::grants::GrantStore(),
      std::string consentLibrary = "");
  // The system table alone.
  static std::map<shared::HelperGrant, Grant> systemGrants(
      shared::HelperLog& log, std::function<bool()> consentReadable,
      std::shared_ptr<platform::screen::ScreenCapture> screen, platform::grants::GrantStore store,
      std::string consentLibrary);
  // One frame of the main display, which lists the agent for the consent.
  static void captureOneFrame(shared::HelperLog& log, platform::screen::ScreenCapture& screen);

  void request(shared::HelperGrant grant) override;

 private:
  std::map<shared::HelperGrant, Grant> grants_;
  Run run_;
  std::mutex mutex_;
  std::set<shared::HelperGrant> asked_;
  std::function<void()> onRequest_;
  std::shared_ptr<base::SerialQueue> queue_;
};

}  // namespace trd::agent::capture
