// Fakes for tests of what uses the sessions registry: sign-ins as a test sets them, block
// stores in memory that can be made to fail, and logs that count their events.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/active_sessions.h"

namespace trd::daemon::remote::testing {

// The sign-ins present; a session id present under another account counts as gone.
class FakeSignIns final : public ISignIns {
 public:
  std::optional<SignIn> Current(uint32_t session_id, const std::string& account) override {
    SignIn s{session_id, account, ""};
    return Presence(s) == SignInPresence::Present ? std::optional(s) : std::nullopt;
  }
  SignInPresence Presence(const SignIn& sign_in) override {
    std::lock_guard lock(mutex);
    if (unreadable) return SignInPresence::Unknown;
    for (const SignIn& p : present) {
      if (p.SessionId == sign_in.SessionId) {
        return p.Account == sign_in.Account ? SignInPresence::Present : SignInPresence::Gone;
      }
    }
    return SignInPresence::Gone;
  }
  bool IsOfUser(const CloseBlock& ended, uint32_t user_id) override {
    std::lock_guard lock(mutex);
    auto it = accounts.find(user_id);
    return ended.SignIn && it != accounts.end() && it->second == ended.SignIn->Account;
  }

  std::mutex mutex;
  std::vector<SignIn> present;
  std::map<uint32_t, std::string> accounts;
  bool unreadable = false;
};

// A stop-block store in memory that counts its writes.
class MemoryStopStore final : public IStopBlockStore {
 public:
  std::optional<std::string> Read() override { return value; }
  void Write(std::string_view v) override {
    if (failing) throw StopBlockStoreException("The saved block couldn't be used: test.");
    ++writes;
    value = std::string(v);
  }
  void Delete() override {
    if (failing) throw StopBlockStoreException("The saved block couldn't be used: test.");
    value.reset();
  }
  void Discard() override {}
  std::optional<std::string> value;
  int writes = 0;
  bool failing = false;
};

class MemoryCloseStore final : public ICloseBlockStore {
 public:
  std::optional<std::string> Read() override { return value; }
  void Write(std::string_view v) override {
    if (failing) throw CloseBlockStoreException("The saved block couldn't be used: test.");
    value = std::string(v);
  }
  void Delete() override {
    if (failing) throw CloseBlockStoreException("The saved block couldn't be used: test.");
    value.reset();
  }
  std::optional<std::string> value;
  bool failing = false;
};

class NullStopLog final : public IStopBlockLog {
 public:
  void LogRestored(UtcTime) override {}
  void LogUnreadable(const std::exception*) override {}
  void NotSaved(const std::exception&) override {}
  void NotRemoved(const std::exception&) override {}
};

class NullCloseLog final : public ICloseBlockLog {
 public:
  void LogRestored() override {}
  void LogUnreadable(const std::exception*) override {}
  void NotSaved(const std::exception&) override {}
  void LogSignInUnreadable() override {}
  void NotRemoved(const std::exception&) override {}
  void LogEnded() override {}
  void NotReopened(const std::exception&) override {}
};

// A registry with saved blocks in memory, over a manual clock.
struct MemoryRegistry {
  std::shared_ptr<host::ManualClock> clock = std::make_shared<host::ManualClock>();
  std::shared_ptr<MemoryStopStore> stop_store = std::make_shared<MemoryStopStore>();
  std::shared_ptr<MemoryCloseStore> close_store = std::make_shared<MemoryCloseStore>();
  std::shared_ptr<FakeSignIns> sign_ins = std::make_shared<FakeSignIns>();
  std::shared_ptr<ActiveSessions> sessions =
      std::make_shared<ActiveSessions>(clock, stop_store, std::make_shared<NullStopLog>(),
                                       close_store, std::make_shared<NullCloseLog>(), sign_ins);
};

}  // namespace trd::daemon::remote::testing
