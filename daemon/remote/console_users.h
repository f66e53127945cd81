// Who is at the console: the console user read from the console-user record
// (platform/console), the owner of an audit session and the console view an agent reports,
// the monitor of the console's active audit session with its change notices, the
// per-connection view tracker, the watcher that turns changes of the record into notices, and
// the sign-ins that a close of remote access is tied to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "base/change_notices.h"
#include "daemon/sessions/session_operations.h"
#include "platform/console/console_store.h"
#include "platform/files/file_watcher.h"

namespace trd::daemon::remote {

namespace pb = ::tovanremotedesktop::ipc::v1;

enum class ConsoleUserKind : int32_t { Unknown = 0, LoginWindow = 1, SignedIn = 2 };
using sessions::ConsoleOwnerKind;

struct ConsoleUser {
  ConsoleUserKind Kind = ConsoleUserKind::Unknown;
  bool Nameless = false;
  uint32_t UserId = 0;
  int32_t AuditSessionId = 0;

  static ConsoleUser LoginWindow(bool nameless) {
    return {ConsoleUserKind::LoginWindow, nameless, 0, 0};
  }
  // A user id of 0 is the argument error "Root is never the console's signed-in user.".
  static ConsoleUser SignedIn(uint32_t user_id, int32_t audit_session_id);
  friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

struct ConsoleUserSession {
  uint32_t UserId = 0;
  int32_t AuditSessionId = 0;
  bool OnConsole = false;
};

class ConsoleOwner {
 public:
  ConsoleOwner() = default;
  static ConsoleOwner Unknown() { return {}; }
  static ConsoleOwner Nobody() { return ConsoleOwner(std::nullopt, ConsoleOwnerKind::Nobody); }
  // An empty or blank account is the argument error "accountSid".
  static ConsoleOwner SignedIn(std::string account);

  const std::optional<std::string>& Account() const { return account_; }
  ConsoleOwnerKind Kind() const { return kind_; }
  friend bool operator==(const ConsoleOwner&, const ConsoleOwner&) = default;

 private:
  ConsoleOwner(std::optional<std::string> account, ConsoleOwnerKind kind)
      : account_(std::move(account)), kind_(kind) {}
  std::optional<std::string> account_;
  ConsoleOwnerKind kind_ = ConsoleOwnerKind::Unknown;
};
// The kind's name only; the account never shows.
inline std::string_view LogName(const ConsoleOwner& owner) { return LogName(owner.Kind()); }

struct ConsoleView {
  pb::InputDesktop Desktop = pb::INPUT_DESKTOP_UNSPECIFIED;
  ConsoleOwner Owner;
  bool IsSettled() const;
  friend bool operator==(const ConsoleView&, const ConsoleView&) = default;
};

struct ConsoleUsers {
  static ConsoleUser Read(const std::optional<std::string>& name, std::optional<uint32_t> user_id,
                          const std::vector<ConsoleUserSession>& sessions);
  using AccountReader = std::function<std::string(uint32_t user_id)>;
  static ConsoleOwner OwnerOf(const ConsoleUser& user, int32_t audit_session_id,
                              const AccountReader& account);
};

// The console user from the record of platform/console.
class ConsoleUserStore {
 public:
  explicit ConsoleUserStore(std::shared_ptr<const platform::console::ConsoleStore> store);
  ConsoleUser Read() const;
  // The record's sign-in sessions; none when the record can't be read. Nobody signed in is an
  // empty list.
  std::optional<std::vector<ConsoleUserSession>> ReadSessions() const;
  static ConsoleUser FromReading(const platform::console::ConsoleReading& reading);
  static std::optional<std::vector<ConsoleUserSession>> SessionsOf(
      const platform::console::ConsoleReading& reading);

 private:
  std::shared_ptr<const platform::console::ConsoleStore> store_;
};

// Accounts by their generated id: this system keeps none, so the id of a user that exists is
// made from its user id, in the form "FFFFEEEE-DDDD-CCCC-BBBB-AAAA" + eight hexadecimal digits.
// A user that doesn't exist is the invalid-operation error "The GeneratedUID of user <id>
// couldn't be read: error <n>.".
struct Accounts {
  static std::string GeneratedUid(uint32_t user_id);
};

// A console sign-in: its audit session and account. `Instance` is "" when the sign-in reader
// made it.
struct SignIn {
  uint32_t SessionId = 0;
  std::string Account;
  std::string Instance;
  // The same session and the same account (ordinal).
  bool IsOf(uint32_t session_id, std::string_view account) const {
    return SessionId == session_id && Account == account;
  }
  friend bool operator==(const SignIn&, const SignIn&) = default;
};

// A close of remote access, tied to the sign-in that chose it; none when it stands in for a
// saved close that couldn't be read.
struct CloseBlock {
  std::optional<remote::SignIn> SignIn;
  friend bool operator==(const CloseBlock&, const CloseBlock&) = default;
};

enum class SignInPresence : int32_t { Unknown = 0, Present = 1, Gone = 2 };

class ISignIns {
 public:
  virtual ~ISignIns() = default;
  // The sign-in of (session, account) while it is on the machine; none otherwise (also when
  // the sessions can't be read).
  virtual std::optional<SignIn> Current(uint32_t session_id, const std::string& account) = 0;
  virtual SignInPresence Presence(const SignIn& sign_in) = 0;
  // Whether an ended close block was made by the account of `user_id`.
  virtual bool IsOfUser(const CloseBlock& ended, uint32_t user_id) = 0;
};

// The sign-ins listed in the console-user record, their accounts by generated id.
class SignIns final : public ISignIns {
 public:
  using SessionReader = std::function<std::optional<std::vector<ConsoleUserSession>>()>;
  using AccountReader = ConsoleUsers::AccountReader;
  // Missing readers are argument errors ("readSessions", "account").
  SignIns(SessionReader read_sessions, AccountReader account = Accounts::GeneratedUid);

  std::optional<SignIn> Current(uint32_t session_id, const std::string& account) override;
  SignInPresence Presence(const SignIn& sign_in) override;
  bool IsOfUser(const CloseBlock& ended, uint32_t user_id) override;

 private:
  SessionReader read_sessions_;
  AccountReader account_;
};

class ConsoleSessionMonitor {
 public:
  using Reader = std::function<std::optional<int32_t>()>;
  explicit ConsoleSessionMonitor(Reader read_active);

  std::optional<int32_t> Active() const { return read_active_(); }
  void Notify() { changes_.Notify(); }
  // True on a change notice, false when the timeout passed first; the caller's cancellation is
  // raised.
  boost::asio::awaitable<bool> WaitForChangeAsync(std::chrono::nanoseconds timeout,
                                                  base::CancellationToken cancel);

 private:
  Reader read_active_;
  base::ChangeNotices changes_;
};

class ConsoleViewTracker {
 public:
  using OwnerReader = std::function<ConsoleOwner(int32_t audit_session_id)>;
  using Clock = std::function<int64_t()>;
  ConsoleViewTracker(int32_t audit_session_id, OwnerReader read_owner,
                     std::chrono::milliseconds recheck, Clock clock);

  ConsoleView View() const;
  ConsoleView DesktopChanged(pb::InputDesktop desktop);
  ConsoleView Refresh();

 private:
  mutable std::mutex mutex_;
  int32_t session_;
  OwnerReader read_owner_;
  std::chrono::milliseconds recheck_;
  Clock clock_;
  int64_t last_read_ = 0;
  ConsoleView view_;
};

// Calls `on_change` when the console-user record's file changes (its folder watched, on a
// thread of its own, also while the folder is yet to be made); a failure of `on_change` goes to
// `on_fault`. Stops when destroyed, after a running `on_change` has finished.
class ConsoleUserWatcher {
 public:
  static std::unique_ptr<ConsoleUserWatcher> Start(
      std::string record_path, std::function<void()> on_change,
      std::function<void(std::exception_ptr)> on_fault);
  ~ConsoleUserWatcher();

 private:
  ConsoleUserWatcher() = default;
  std::unique_ptr<platform::files::FileWatcher> watcher_;
};

}  // namespace trd::daemon::remote
