#include "daemon/remote/console_users.h"

#include <pwd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
using host::interop::ArgumentException;
using host::interop::InvalidOperationException;

ConsoleUser ConsoleUser::SignedIn(uint32_t user_id, int32_t audit_session_id) {
  if (user_id == 0)
    throw ArgumentException("Root is never the console's signed-in user.", "userId");
  return {ConsoleUserKind::SignedIn, false, user_id, audit_session_id};
}

ConsoleOwner ConsoleOwner::SignedIn(std::string account) {
  bool blank = true;
  for (unsigned char c : account) blank = blank && std::isspace(c);
  if (blank) throw ArgumentException("accountSid");
  return ConsoleOwner(std::move(account), ConsoleOwnerKind::SignedIn);
}

bool ConsoleView::IsSettled() const {
  switch (Owner.Kind()) {
    case ConsoleOwnerKind::Nobody:
      return Desktop == pb::INPUT_DESKTOP_WINLOGON || Desktop == pb::INPUT_DESKTOP_SCREEN_SAVER;
    case ConsoleOwnerKind::SignedIn:
      return Desktop != pb::INPUT_DESKTOP_UNSPECIFIED;
    default:
      return false;
  }
}

ConsoleUser ConsoleUsers::Read(const std::optional<std::string>& name,
                               std::optional<uint32_t> user_id,
                               const std::vector<ConsoleUserSession>& sessions) {
  bool no_user = !user_id || *user_id == 0;
  if (name && *name == "loginwindow") {
    return no_user ? ConsoleUser::LoginWindow(!user_id) : ConsoleUser{};
  }
  if (!name) {
    if (!no_user) return {};
    for (const auto& s : sessions) {
      if (s.OnConsole) return {};
    }
    return ConsoleUser::LoginWindow(true);
  }
  if (no_user) return {};
  const ConsoleUserSession* found = nullptr;
  int count = 0;
  for (const auto& s : sessions) {
    if (s.OnConsole && s.UserId != 88) {
      found = &s;
      ++count;
    }
  }
  if (count != 1 || found->UserId != *user_id) return {};
  return ConsoleUser::SignedIn(*user_id, found->AuditSessionId);
}

ConsoleOwner ConsoleUsers::OwnerOf(const ConsoleUser& user, int32_t audit_session_id,
                                   const AccountReader& account) {
  if (!account) throw ArgumentException("account");
  if (user.Kind == ConsoleUserKind::LoginWindow && audit_session_id == 0)
    return ConsoleOwner::Nobody();
  if (user.Kind == ConsoleUserKind::SignedIn && audit_session_id == user.AuditSessionId) {
    return ConsoleOwner::SignedIn(account(user.UserId));
  }
  return ConsoleOwner::Unknown();
}

ConsoleUserStore::ConsoleUserStore(std::shared_ptr<const platform::console::ConsoleStore> store)
    : store_(std::move(store)) {
  if (!store_) throw ArgumentException("store");
}

ConsoleUser ConsoleUserStore::Read() const { return FromReading(store_->ReadConsoleUser()); }

std::optional<std::vector<ConsoleUserSession>> ConsoleUserStore::ReadSessions() const {
  return SessionsOf(store_->ReadConsoleUser());
}

std::optional<std::vector<ConsoleUserSession>> ConsoleUserStore::SessionsOf(
    const platform::console::ConsoleReading& reading) {
  using platform::console::ConsoleReadStatus;
  switch (reading.status) {
    case ConsoleReadStatus::kNoRecord:
      return std::vector<ConsoleUserSession>{};
    case ConsoleReadStatus::kFailed:
      return std::nullopt;
    case ConsoleReadStatus::kRecord:
      break;
  }
  const auto& r = reading.record;
  std::vector<ConsoleUserSession> sessions;
  for (const auto& s : r.sessions)
    sessions.push_back({s.user_id, s.audit_session_id, s.on_console});
  // A record that names its sign-in's session but lists none stands for that one session.
  if (sessions.empty() && r.user_id && r.audit_session_id) {
    sessions.push_back({*r.user_id, *r.audit_session_id, true});
  }
  return sessions;
}

ConsoleUser ConsoleUserStore::FromReading(const platform::console::ConsoleReading& reading) {
  std::optional<std::vector<ConsoleUserSession>> sessions = SessionsOf(reading);
  if (!sessions) return {};
  if (reading.status != platform::console::ConsoleReadStatus::kRecord) {
    return ConsoleUsers::Read(std::nullopt, std::nullopt, {});
  }
  const auto& r = reading.record;
  std::optional<std::string> name;
  if (!r.name.empty()) name = r.name;
  return ConsoleUsers::Read(name, r.user_id, *sessions);
}

std::string Accounts::GeneratedUid(uint32_t user_id) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  int rc = ::getpwuid_r(user_id, &entry, buffer, sizeof buffer, &found);
  if (rc == 0 && found == nullptr) rc = ENOENT;
  if (rc != 0) {
    throw InvalidOperationException("The GeneratedUID of user " + std::to_string(user_id) +
                                    " couldn't be read: error " + std::to_string(rc) + ".");
  }
  char text[40];
  std::snprintf(text, sizeof text, "FFFFEEEE-DDDD-CCCC-BBBB-AAAA%08X", user_id);
  return text;
}

SignIns::SignIns(SessionReader read_sessions, AccountReader account)
    : read_sessions_(std::move(read_sessions)), account_(std::move(account)) {
  if (!read_sessions_) throw ArgumentException("readSessions");
  if (!account_) throw ArgumentException("account");
}

SignInPresence SignIns::Presence(const SignIn& sign_in) {
  std::optional<std::vector<ConsoleUserSession>> sessions = read_sessions_();
  if (!sessions) return SignInPresence::Unknown;
  for (const ConsoleUserSession& s : *sessions) {
    if (s.AuditSessionId < 0 || static_cast<uint32_t>(s.AuditSessionId) != sign_in.SessionId)
      continue;
    try {
      return account_(s.UserId) == sign_in.Account ? SignInPresence::Present : SignInPresence::Gone;
    } catch (const std::exception&) {
      return SignInPresence::Unknown;
    }
  }
  return SignInPresence::Gone;
}

std::optional<SignIn> SignIns::Current(uint32_t session_id, const std::string& account) {
  if (account.empty()) throw ArgumentException("account");
  SignIn candidate{session_id, account, ""};
  if (Presence(candidate) != SignInPresence::Present) return std::nullopt;
  return candidate;
}

bool SignIns::IsOfUser(const CloseBlock& ended, uint32_t user_id) {
  if (!ended.SignIn) return false;
  try {
    return account_(user_id) == ended.SignIn->Account;
  } catch (const std::exception&) {
    return false;
  }
}

ConsoleSessionMonitor::ConsoleSessionMonitor(Reader read_active)
    : read_active_(std::move(read_active)) {
  if (!read_active_) throw ArgumentException("readActive");
}

asio::awaitable<bool> ConsoleSessionMonitor::WaitForChangeAsync(std::chrono::nanoseconds timeout,
                                                                base::CancellationToken cancel) {
  cancel.ThrowIfCancellationRequested();
  if (timeout <= std::chrono::nanoseconds::zero()) co_return changes_.TryTake();
  auto scope = base::CancellationSource::CreateLinked(
      cancel, std::chrono::duration_cast<base::CancellationSource::Clock::duration>(timeout));
  auto [ec] = co_await changes_.WaitAsync(scope.Token(), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return true;
  cancel.ThrowIfCancellationRequested();
  co_return false;
}

ConsoleViewTracker::ConsoleViewTracker(int32_t audit_session_id, OwnerReader read_owner,
                                       std::chrono::milliseconds recheck, Clock clock)
    : session_(audit_session_id),
      read_owner_(std::move(read_owner)),
      recheck_(recheck),
      clock_(std::move(clock)) {
  if (!read_owner_) throw ArgumentException("readOwner");
}

ConsoleView ConsoleViewTracker::View() const {
  std::lock_guard lock(mutex_);
  return view_;
}

ConsoleView ConsoleViewTracker::DesktopChanged(pb::InputDesktop desktop) {
  std::lock_guard lock(mutex_);
  last_read_ = clock_();
  view_ = ConsoleView{desktop, read_owner_(session_)};
  return view_;
}

ConsoleView ConsoleViewTracker::Refresh() {
  std::lock_guard lock(mutex_);
  if (!view_.IsSettled() && view_.Desktop != pb::INPUT_DESKTOP_UNSPECIFIED) {
    int64_t now = clock_();
    if (now - last_read_ >= recheck_.count()) {
      last_read_ = now;
      view_.Owner = read_owner_(session_);
    }
  }
  return view_;
}

std::unique_ptr<ConsoleUserWatcher> ConsoleUserWatcher::Start(
    std::string record_path, std::function<void()> on_change,
    std::function<void(std::exception_ptr)> on_fault) {
  if (!on_change) throw ArgumentException("onChange");
  if (!on_fault) throw ArgumentException("onFault");
  std::unique_ptr<ConsoleUserWatcher> w(new ConsoleUserWatcher());
  using platform::files::FileWatcher;
  FileWatcher::StartFailure failure = FileWatcher::StartFailure::kNone;
  w->watcher_ = FileWatcher::Start(
      record_path,
      [on_change = std::move(on_change), on_fault = std::move(on_fault)] {
        try {
          on_change();
        } catch (...) {
          on_fault(std::current_exception());
        }
      },
      {.folder_may_come_later = true, .thread_name = "console-user"}, &failure);
  if (!w->watcher_) {
    if (failure == FileWatcher::StartFailure::kNoWake) {
      throw InvalidOperationException("The console user record's notifications can't be started.");
    }
    throw InvalidOperationException("The console user record can't be watched.");
  }
  return w;
}

ConsoleUserWatcher::~ConsoleUserWatcher() = default;

}  // namespace trd::daemon::remote
