// The console session dictionary and the screen-lock state: what the agent
// reads about the session it serves. The dictionary is made from the console
// record (console_store.h) and the screen-lock file below; its keys are the
// window server's names, which the agent's readers expect.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console/console_store.h"
#include "platform/files/file_watcher.h"

namespace trd::platform::console {

// Text keys to values of type bool, int32_t or std::string.
using SessionDictionary = std::map<std::string, std::any, std::less<>>;

inline constexpr std::string_view kOnConsoleKey = "kCGSSessionOnConsoleKey";
inline constexpr std::string_view kUserNameKey = "kCGSSessionUserNameKey";
inline constexpr std::string_view kAuditIdKey = "kCGSSessionAuditIDKey";
inline constexpr std::string_view kScreenIsLockedKey = "CGSSessionScreenIsLocked";

// The screen-lock state of the console session, kept in a file that root
// writes: "locked" or "unlocked" on its first line. No file is unlocked; a file
// that can't be trusted or read (not a regular file of root's, writable by
// others, any other text) gives none.
class ScreenLockStore {
 public:
  explicit ScreenLockStore(std::string path);
  std::optional<bool> ReadLocked() const;
  // Writes the state whole (a ".part" file renamed over the old one).
  bool WriteLocked(bool locked) const;
  const std::string& path() const { return path_; }

  static constexpr const char* kDefaultPath = "/run/com.qk.vrx.remote-desktop/screen-lock";

 private:
  std::string path_;
};

class SessionDictionarySource {
 public:
  virtual ~SessionDictionarySource() = default;
  // None when there is no session to describe or it can't be read.
  virtual std::optional<SessionDictionary> CurrentDictionary() const = 0;
};

// The dictionary of the console's session. Signed in: the user's name, on
// the console unless the record lists its session as off the console, its
// audit session, and the screen-lock state. At the login window: the login
// window's user ("root"), on the console, and the screen-lock state.
class ConsoleSessionDictionary final : public SessionDictionarySource {
 public:
  static constexpr const char* kLoginWindowUser = "root";
  ConsoleSessionDictionary(std::shared_ptr<const ConsoleStore> store,
                           std::shared_ptr<const ScreenLockStore> lock);
  std::optional<SessionDictionary> CurrentDictionary() const override;
  // The dictionary a reading of the console record gives.
  static std::optional<SessionDictionary> FromReading(const ConsoleReading& reading,
                                                      const ScreenLockStore& lock);

 private:
  std::shared_ptr<const ConsoleStore> store_;
  std::shared_ptr<const ScreenLockStore> lock_;
};

// The dictionary of one sign-in session, named by its user and, when known, its
// audit session: the console's dictionary when the console's sign-in is that
// session, otherwise the same with "kCGSSessionOnConsoleKey" false (the login
// window or another sign-in has the console).
class SignInSessionDictionary final : public SessionDictionarySource {
 public:
  SignInSessionDictionary(std::shared_ptr<const ConsoleStore> store,
                          std::shared_ptr<const ScreenLockStore> lock, uint32_t user_id,
                          std::optional<int32_t> audit_session_id);
  std::optional<SessionDictionary> CurrentDictionary() const override;

 private:
  std::shared_ptr<const ConsoleStore> store_;
  std::shared_ptr<const ScreenLockStore> lock_;
  uint32_t user_id_;
  std::optional<int32_t> audit_session_id_;
};

// Lock and unlock notices: calls `on_change` with the new state each time the
// screen-lock file changes to another state. Watches the file's folder, which
// must be there, on a thread of its own; stops when destroyed. None when the
// watch can't be started.
class ScreenLockNotices {
 public:
  static std::unique_ptr<ScreenLockNotices> Start(std::shared_ptr<const ScreenLockStore> lock,
                                                  std::function<void(bool locked)> on_change);
  ~ScreenLockNotices();

 private:
  ScreenLockNotices() = default;
  void Changed();

  std::shared_ptr<const ScreenLockStore> lock_;
  std::function<void(bool)> on_change_;
  std::mutex mutex_;
  bool last_ = true;  // under mutex_
  // Last, so that it stops before the rest goes.
  std::unique_ptr<files::FileWatcher> watcher_;
};

}  // namespace trd::platform::console
