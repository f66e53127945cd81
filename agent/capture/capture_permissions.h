#pragma once

// How the agent reads its privacy grants: one reader per grant, the consent
// library bound at run time, and the bundle the capture gate reads as one
// CaptureGrants value.

#include <memory>
#include <optional>
#include <string>

#include "agent/shared/capture_grants.h"
#include "platform/grants/grant_store.h"

namespace trd::agent::capture {

class FreshGrants;

class ScreenRecordingAuthorizing {
 public:
  virtual ~ScreenRecordingAuthorizing() = default;
  virtual bool hasAccess() const = 0;
};

class AccessibilityAuthorizing {
 public:
  virtual ~AccessibilityAuthorizing() = default;
  virtual bool hasAccess() const = 0;
};

class RemoteDesktopConsentChecking {
 public:
  virtual ~RemoteDesktopConsentChecking() = default;
  virtual shared::RemoteDesktopConsent consent() const = 0;
};

// Screen Recording as the machine's grant store holds it (never prompts).
class SystemScreenRecordingAuthorizer final : public ScreenRecordingAuthorizing {
 public:
  explicit SystemScreenRecordingAuthorizer(
      platform::grants::GrantStore store = platform::grants::GrantStore())
      : store_(std::move(store)) {}
  bool hasAccess() const override {
    return store_.IsGranted(platform::grants::Grant::kScreenRecording);
  }

 private:
  platform::grants::GrantStore store_;
};

// Accessibility trust as the machine's grant store holds it (never prompts).
class SystemAccessibilityAuthorizer final : public AccessibilityAuthorizing {
 public:
  explicit SystemAccessibilityAuthorizer(
      platform::grants::GrantStore store = platform::grants::GrantStore())
      : store_(std::move(store)) {}
  bool hasAccess() const override {
    return store_.IsGranted(platform::grants::Grant::kAccessibility);
  }

 private:
  platform::grants::GrantStore store_;
};

class UnreadableRemoteDesktopConsent final : public RemoteDesktopConsentChecking {
 public:
  shared::RemoteDesktopConsent consent() const override {
    return shared::RemoteDesktopConsent::unknown;
  }
};

class CapturePermissions {
 public:
  CapturePermissions(std::unique_ptr<ScreenRecordingAuthorizing> screenRecording,
                     std::unique_ptr<AccessibilityAuthorizing> accessibility,
                     std::unique_ptr<RemoteDesktopConsentChecking> remoteDesktop,
                     std::shared_ptr<FreshGrants> fresh);
  // One reading of every grant; nothing is cached.
  shared::CaptureGrants read() const;

 private:
  std::unique_ptr<ScreenRecordingAuthorizing> screenRecording_;
  std::unique_ptr<AccessibilityAuthorizing> accessibility_;
  std::unique_ptr<RemoteDesktopConsentChecking> remoteDesktop_;
  std::shared_ptr<FreshGrants> fresh_;
};

// The run-time binding to the consent library. Its file is a build
// constant; tests pass another path.
namespace TccAccess {
inline constexpr char preflightSymbol[] = "TCCAccessPreflight";
inline constexpr char requestSymbol[] = "TCCAccessRequest";
inline constexpr char serviceName[] = "kTCCServiceRemoteDesktop";
std::string frameworkFile();
// The consent by preflight: absent when the library or the symbol can't be loaded.
std::optional<bool> remoteDesktopOn(const std::string& library = frameworkFile());
// Asks for the consent without waiting for the answer; false when the
// library or the symbol can't be loaded.
bool requestRemoteDesktop(const std::string& library = frameworkFile());
}  // namespace TccAccess

}  // namespace trd::agent::capture
