// The daemon's one registry of connected viewer sessions and of everything that keeps new
// sessions out: the update hold, the access-key-shown holds, the local Stop's block (5
// minutes, saved in "local-stop") and the close of remote access (until the sign-in that
// chose it ends, saved in "local-close").
//
// A viewer session registers once its video track opens and keeps the `Registration` until
// it ends; a refused registration has already called the session's end callback. Stop and
// Close end every registered session (each exactly once, whoever else ends it) and leave the
// removal to the sessions. Readers take snapshots and subscribe to change notices (capacity
// 1: re-read after each notice).
//
// One lock guards the registry; it is never held while a callback runs, so callbacks may
// call back into the registry. Always held by a shared_ptr: registrations and holds keep it.
//
// `AccountHandoff` is the per-session gate the relays ask before anything crosses: whether
// the console view is settled, and whether its account is still the one the session saw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/change_notices.h"
#include "daemon/host/clock.h"
#include "daemon/remote/block_files.h"
#include "daemon/remote/console_users.h"
#include "daemon/sessions/session_operations.h"

namespace trd::daemon::remote {

using sessions::AllowedOperations;
using sessions::SessionEndReason;

struct ActiveSessionInfo {
  static constexpr size_t kMaxNameUnits = 256;

  std::string ViewerDisplayName;  // at most 256 UTF-16 units
  AllowedOperations Access = AllowedOperations::None;
  UtcTime StartedAt;
  bool Clipboard = false;
  std::optional<std::string> ViewerAddress;
  friend bool operator==(const ActiveSessionInfo&, const ActiveSessionInfo&) = default;
};
// "ActiveSessionInfo { Access = View, StartedAt = <round trip>, Clipboard = True }": never
// the viewer's name or address.
std::string LogText(const ActiveSessionInfo& info);

struct ActiveSessionsSnapshot {
  std::vector<ActiveSessionInfo> Sessions;  // in registration order
  std::optional<UtcTime> NewSessionsBlockedUntil;
  std::optional<CloseBlock> Closed;
  friend bool operator==(const ActiveSessionsSnapshot&, const ActiveSessionsSnapshot&) = default;
};

enum class CloseOutcome : int32_t { Closed = 0, StoppedInstead = 1, Ignored = 2 };
std::string_view LogName(CloseOutcome outcome);

class ActiveSessions : public std::enable_shared_from_this<ActiveSessions> {
 public:
  static constexpr std::chrono::minutes kStopBlock{5};
  static constexpr std::chrono::seconds kResaveTolerance{60};
  static constexpr std::chrono::seconds kLiftedLately{5};

  using EndCallback = std::function<void(SessionEndReason reason)>;
  using OnStopped = std::function<void(int32_t ended, UtcTime block_end)>;
  using OnClosed = std::function<void(int32_t ended)>;
  using Confirm = std::function<bool()>;

  // One registered session. Destroying (or disposing) it removes it from the registry.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Dispose(); }

    void Dispose();
    // Whether the session was ended by the registry (or refused), or disposed.
    bool Ended() const;
    const ActiveSessionInfo& Info() const;

   private:
    friend class ActiveSessions;
    struct State;
    Registration(std::shared_ptr<ActiveSessions> owner, std::shared_ptr<State> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    std::shared_ptr<ActiveSessions> owner_;
    std::shared_ptr<State> state_;
  };

  // Holds new sessions for an update while it lives; released once.
  class UpdateHold {
   public:
    UpdateHold(UpdateHold&& other) noexcept = default;
    UpdateHold& operator=(UpdateHold&& other) noexcept;
    ~UpdateHold() { Dispose(); }
    void Dispose();

   private:
    friend class ActiveSessions;
    explicit UpdateHold(std::shared_ptr<ActiveSessions> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<ActiveSessions> owner_;
  };

  // Holds new sessions while an access key is shown; released once.
  class AccessKeyHold {
   public:
    AccessKeyHold(AccessKeyHold&& other) noexcept = default;
    AccessKeyHold& operator=(AccessKeyHold&& other) noexcept;
    ~AccessKeyHold() { Dispose(); }
    void Dispose();

   private:
    friend class ActiveSessions;
    explicit AccessKeyHold(std::shared_ptr<ActiveSessions> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<ActiveSessions> owner_;
  };

  // No saved blocks: Stop and Close touch no file.
  explicit ActiveSessions(std::shared_ptr<host::IClock> time);
  // Restores a saved stop block at once.
  ActiveSessions(std::shared_ptr<host::IClock> time, std::shared_ptr<IStopBlockStore> store,
                 std::shared_ptr<IStopBlockLog> log);
  // As above, then restores a saved close block. The daemon's form.
  ActiveSessions(std::shared_ptr<host::IClock> time, std::shared_ptr<IStopBlockStore> store,
                 std::shared_ptr<IStopBlockLog> log, std::shared_ptr<ICloseBlockStore> close_store,
                 std::shared_ptr<ICloseBlockLog> close_log, std::shared_ptr<ISignIns> sign_ins);
  ~ActiveSessions();
  ActiveSessions(const ActiveSessions&) = delete;
  ActiveSessions& operator=(const ActiveSessions&) = delete;

  // Registers a session, or refuses it, first match: a close in force (LocalClose), a stop
  // block in force (LocalStop), the update hold (Update), an access key shown
  // (AccessKeyShown). A refusal calls `end` with the reason before returning. A missing name
  // or end callback is an argument error ("viewerDisplayName", "end").
  Registration Register(std::string_view viewer_display_name, AllowedOperations access,
                        EndCallback end, bool clipboard, std::optional<std::string> viewer_address);

  ActiveSessionsSnapshot Snapshot();
  base::ChangeSubscription Subscribe();

  bool UpdateHeld() const;
  // None while a session is registered or another update hold is taken. Sends no notice.
  std::optional<UpdateHold> TryHoldForUpdate();
  bool AccessKeyShown() const;
  AccessKeyHold HoldForAccessKey();

  std::optional<CloseBlock> Closed() const;
  bool IsClosedFor(uint32_t session_id, std::string_view account) const;
  std::optional<UtcTime> StopBlockedUntil();

  // Ends every registered session with LocalStop and blocks new ones for 5 minutes (saved).
  // `on_stopped` runs with the count and the block's end before the sessions are told.
  int32_t Stop(OnStopped on_stopped);
  // Ends every registered session with LocalClose and keeps new ones out until the sign-in of
  // (session, account) ends. A sign-in that can't be read, or a close that can't be saved,
  // makes it a Stop instead. An empty account is an argument error ("account").
  CloseOutcome Close(uint32_t session_id, const std::string& account, OnClosed on_closed,
                     OnStopped on_stopped);
  // Lifts the close of that sign-in once `confirm` (when given) agrees; gives the lifted
  // block. A second Reopen of the same sign-in within 5 s is refused.
  std::optional<CloseBlock> Reopen(uint32_t session_id, const std::string& account,
                                   Confirm confirm);
  // Ends any close in force (an enrollment ended it); gives the ended block.
  std::optional<CloseBlock> EndCloseBlock();
  // Ends the close when its sign-in is gone.
  void RecheckCloseBlock();
  // Deletes "local-stop" once no block is in force (the host's stop).
  void ReleaseSavedBlock();
  // Whether a saved stop block holds at `now`: true for one that can't be read.
  static bool SavedBlockHolds(IStopBlockStore& store, UtcTime now);

 private:
  struct Saved {
    std::shared_ptr<IStopBlockStore> store;
    std::shared_ptr<IStopBlockLog> log;
  };
  struct SavedClose {
    std::shared_ptr<ICloseBlockStore> store;
    std::shared_ptr<ICloseBlockLog> log;
    std::shared_ptr<ISignIns> sign_ins;
  };
  // The stop block's end as shown and saved, and when its time runs out on the monotonic
  // clock, which decides.
  struct StopBlock {
    UtcTime end;
    host::IClock::Monotonic monotonic_end;
  };

  // Under the lock.
  std::optional<UtcTime> BlockedUntil(UtcTime now);
  void Save(UtcTime end);
  void Restore();
  void Unreadable(const std::exception* failure);
  void RestoreClose();
  void UnreadableClose(const std::exception* failure);
  bool EndClose(const CloseBlock& block);
  bool EndReopened(const CloseBlock& block, const SignIn& sign_in, const Confirm& confirm);
  bool LiftedLately(const SignIn& sign_in, host::IClock::Monotonic now);
  std::vector<std::shared_ptr<Registration::State>> TakeAll();
  void Remove(const std::shared_ptr<Registration::State>& state);
  void ReleaseUpdateHold();
  void ReleaseAccessKeyHold();

  std::shared_ptr<host::IClock> time_;
  std::optional<Saved> saved_;
  std::optional<SavedClose> saved_close_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Registration::State>> registrations_;
  base::ChangeBroadcast changes_;
  std::optional<CloseBlock> close_block_;
  std::vector<std::pair<SignIn, host::IClock::Monotonic>> lifted_lately_;
  bool update_held_ = false;
  int32_t access_key_holds_ = 0;
  bool reopening_ = false;
  std::optional<StopBlock> stop_block_;
  std::optional<UtcTime> saved_stop_block_;
};

// Lifts a close of remote access whose sign-in is gone: looks every period (5 s).
class CloseBlockWatch {
 public:
  static constexpr std::chrono::seconds kPeriod{5};
  // A missing registry is an argument error ("sessions").
  explicit CloseBlockWatch(std::shared_ptr<ActiveSessions> sessions,
                           std::chrono::steady_clock::duration period = kPeriod);
  // Until `cancel` fires, which ends it with the cancellation error.
  boost::asio::awaitable<void> RunAsync(base::CancellationToken cancel);

 private:
  std::shared_ptr<ActiveSessions> sessions_;
  std::chrono::steady_clock::duration period_;
};

enum class AccountHandoffVerdict : int32_t { NotSettled = 0, SameAccount = 1, NewAccount = 2 };

class AccountHandoff {
 public:
  using OnAccountChanged = std::function<void(const std::string& account)>;
  explicit AccountHandoff(OnAccountChanged on_account_changed);

  // The verdict, and on NewAccount the callback with the new account (outside the lock).
  AccountHandoffVerdict Check(const ConsoleView& view);
  // The verdict without the callback.
  AccountHandoffVerdict Decide(const ConsoleView& view);

 private:
  std::mutex mutex_;
  OnAccountChanged on_account_changed_;
  std::optional<std::string> last_account_;
};

}  // namespace trd::daemon::remote
