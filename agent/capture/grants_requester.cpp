#include "agent/capture/grants_requester.h"

#include "agent/capture/capture_errors.h"
#include "agent/capture/capture_permissions.h"

namespace trd::agent::capture {

namespace scr = platform::screen;
using platform::grants::GrantStore;

namespace {
constexpr char kCategory[] = "Grants";
}

SystemGrantsRequester::SystemGrantsRequester(std::map<shared::HelperGrant, Grant> grants, Run run,
                                             std::function<void()> onRequest)
    : grants_(std::move(grants)), run_(std::move(run)), onRequest_(std::move(onRequest)) {}

std::shared_ptr<SystemGrantsRequester> SystemGrantsRequester::system(
    shared::HelperLog& log, std::function<bool()> consentReadable, std::function<void()> onRequest,
    std::shared_ptr<scr::ScreenCapture> screen, GrantStore store, std::string consentLibrary) {
  auto queue = std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.grants");
  std::weak_ptr<base::SerialQueue> weak = queue;
  auto requester = std::make_shared<SystemGrantsRequester>(
      systemGrants(log, std::move(consentReadable), std::move(screen), std::move(store),
                   std::move(consentLibrary)),
      [weak](std::function<void()> work) {
        if (auto q = weak.lock()) q->Post(std::move(work));
      },
      std::move(onRequest));
  requester->queue_ = std::move(queue);
  return requester;
}

std::map<shared::HelperGrant, SystemGrantsRequester::Grant> SystemGrantsRequester::systemGrants(
    shared::HelperLog& log, std::function<bool()> consentReadable,
    std::shared_ptr<scr::ScreenCapture> screen, GrantStore store, std::string consentLibrary) {
  using platform::grants::Grant;
  if (consentLibrary.empty()) consentLibrary = TccAccess::frameworkFile();
  std::map<shared::HelperGrant, SystemGrantsRequester::Grant> table;
  // The system's prompt is a request noted in the grant store, where the
  // administrator sees it.
  table[shared::HelperGrant::screenRecording] = {
      [store] { return store.IsGranted(Grant::kScreenRecording); },
      [store] { store.RecordRequest(Grant::kScreenRecording); }};
  // Posting an event while untrusted lists the agent for Accessibility.
  table[shared::HelperGrant::accessibility] = {
      [store] { return store.IsGranted(Grant::kAccessibility); },
      [store] { store.RecordRequest(Grant::kAccessibility); }};
  table[shared::HelperGrant::remoteDesktop] = {
      [] { return false; },
      [&log, consentReadable, screen, store, consentLibrary] {
        if (consentReadable && consentReadable() && TccAccess::requestRemoteDesktop(consentLibrary))
          return;
        if (!store.IsGranted(Grant::kScreenRecording)) {
          log.information(kCategory,
                          "No frame for the Remote Desktop consent: Screen Recording is off.");
          return;
        }
        if (screen) captureOneFrame(log, *screen);
      }};
  return table;
}

void SystemGrantsRequester::captureOneFrame(shared::HelperLog& log, scr::ScreenCapture& screen) {
  std::optional<scr::ShareableContent> content;
  std::optional<scr::SystemError> error;
  screen.GetShareableContent([&](auto c, auto e) {
    content = std::move(c);
    error = std::move(e);
  });
  if (!content) {
    log.warning(kCategory, "The frame for the Remote Desktop consent failed: " +
                               shared::HelperLog::describe(
                                   error ? FromPlatform(*error)
                                         : make_error_code(ScreenStreamError::noShareableContent)) +
                               ".");
    return;
  }
  if (content->displays.empty()) {
    log.warning(kCategory, "No display to capture a frame of for the Remote Desktop consent.");
    return;
  }
  uint32_t display = content->displays.front().display_id;
  const uint32_t main = screen.MainDisplayId();
  for (const scr::Display& d : content->displays)
    if (d.display_id == main) display = main;
  screen.CaptureImage(
      display, 2, 2, [&log](scr::PixelBufferRef, std::optional<scr::SystemError> e) {
        if (e) {
          log.warning(kCategory, "The frame for the Remote Desktop consent failed: " +
                                     shared::HelperLog::describe(FromPlatform(*e)) + ".");
        } else {
          log.information(kCategory, "Captured one frame for the Remote Desktop consent.");
        }
      });
}

void SystemGrantsRequester::request(shared::HelperGrant grant) {
  auto it = grants_.find(grant);
  if (it == grants_.end()) return;
  {
    std::lock_guard lock(mutex_);
    if (!asked_.insert(grant).second) return;
  }
  if (onRequest_) onRequest_();
  Grant entry = it->second;
  run_([entry] {
    if (!entry.has()) entry.request();
  });
}

}  // namespace trd::agent::capture
