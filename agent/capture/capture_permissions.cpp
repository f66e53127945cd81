#include "agent/capture/capture_permissions.h"

#include <dlfcn.h>

#include "agent/capture/fresh_grants.h"
#include "platform/grants/consent_library.h"

namespace trd::agent::capture {

CapturePermissions::CapturePermissions(std::unique_ptr<ScreenRecordingAuthorizing> screenRecording,
                                       std::unique_ptr<AccessibilityAuthorizing> accessibility,
                                       std::unique_ptr<RemoteDesktopConsentChecking> remoteDesktop,
                                       std::shared_ptr<FreshGrants> fresh)
    : screenRecording_(std::move(screenRecording)),
      accessibility_(std::move(accessibility)),
      remoteDesktop_(std::move(remoteDesktop)),
      fresh_(std::move(fresh)) {}

shared::CaptureGrants CapturePermissions::read() const {
  const bool screenRecording = screenRecording_->hasAccess();
  const bool accessibility = accessibility_->hasAccess();
  const shared::RemoteDesktopConsent remoteDesktop = remoteDesktop_->consent();
  std::optional<shared::FreshGrantsReading> fresh;
  if (fresh_) fresh = fresh_->reading();
  return shared::CaptureGrants(screenRecording, accessibility, remoteDesktop, fresh);
}

namespace TccAccess {

namespace {
// Once loaded, the library stays loaded for the life of the process.
void* Load(const std::string& library) { return dlopen(library.c_str(), RTLD_NOW); }
}  // namespace

std::string frameworkFile() { return platform::grants::ConsentLibraryPath(); }

std::optional<bool> remoteDesktopOn(const std::string& library) {
  void* handle = Load(library);
  if (!handle) return std::nullopt;
  auto preflight = reinterpret_cast<TccAccessPreflightFunction>(dlsym(handle, preflightSymbol));
  if (!preflight) return std::nullopt;
  return preflight(serviceName, nullptr) == 0;
}

bool requestRemoteDesktop(const std::string& library) {
  void* handle = Load(library);
  if (!handle) return false;
  auto request = reinterpret_cast<TccAccessRequestFunction>(dlsym(handle, requestSymbol));
  if (!request) return false;
  request(
      serviceName, nullptr, [](void*, bool) {}, nullptr);
  return true;
}

}  // namespace TccAccess

}  // namespace trd::agent::capture
