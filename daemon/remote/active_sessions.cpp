#include "daemon/remote/active_sessions.h"

#include <algorithm>
#include <cctype>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"
#include "ipc/utf.h"

namespace trd::daemon::remote {

using host::interop::ArgumentException;

namespace {

// How far the wall clock may drift from the monotonic one before a block's end is moved to
// match the time it has left.
constexpr std::chrono::seconds kClockDrift{1};

std::string_view AccessName(AllowedOperations access) {
  switch (access) {
    case AllowedOperations::None:
      return "None";
    case AllowedOperations::View:
      return "View";
    case AllowedOperations::Control:
      return "Control";
    case AllowedOperations::Clipboard:
      return "Clipboard";
    case AllowedOperations::CtrlAltDel:
      return "CtrlAltDel";
  }
  return {};
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string LogText(const ActiveSessionInfo& info) {
  std::string access(AccessName(info.Access));
  if (access.empty()) {
    // A combination of flags: their names joined as the flags' text form does.
    for (AllowedOperations flag : {AllowedOperations::View, AllowedOperations::Control,
                                   AllowedOperations::Clipboard, AllowedOperations::CtrlAltDel}) {
      if (!sessions::HasFlag(info.Access, flag)) continue;
      if (!access.empty()) access += ", ";
      access += AccessName(flag);
    }
  }
  return "ActiveSessionInfo { Access = " + access +
         ", StartedAt = " + RoundTripText(info.StartedAt) +
         ", Clipboard = " + (info.Clipboard ? "True" : "False") + " }";
}

std::string_view LogName(CloseOutcome outcome) {
  switch (outcome) {
    case CloseOutcome::Closed:
      return "Closed";
    case CloseOutcome::StoppedInstead:
      return "StoppedInstead";
    case CloseOutcome::Ignored:
      return "Ignored";
  }
  return "Ignored";
}

// ---------------------------------------------------------------------------
// Registration and holds

struct ActiveSessions::Registration::State {
  EndCallback end;
  ActiveSessionInfo info;
  std::atomic<bool> ended{false};
};

ActiveSessions::Registration& ActiveSessions::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    Dispose();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void ActiveSessions::Registration::Dispose() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  std::shared_ptr<ActiveSessions> owner = std::move(owner_);
  state->ended.exchange(true);
  owner->Remove(state);
}

bool ActiveSessions::Registration::Ended() const { return !state_ || state_->ended.load(); }

const ActiveSessionInfo& ActiveSessions::Registration::Info() const {
  static const ActiveSessionInfo kNone;
  return state_ ? state_->info : kNone;
}

ActiveSessions::UpdateHold& ActiveSessions::UpdateHold::operator=(UpdateHold&& other) noexcept {
  if (this != &other) {
    Dispose();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void ActiveSessions::UpdateHold::Dispose() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->ReleaseUpdateHold();
}

ActiveSessions::AccessKeyHold& ActiveSessions::AccessKeyHold::operator=(
    AccessKeyHold&& other) noexcept {
  if (this != &other) {
    Dispose();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void ActiveSessions::AccessKeyHold::Dispose() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->ReleaseAccessKeyHold();
}

// ---------------------------------------------------------------------------
// Construction and restore

ActiveSessions::ActiveSessions(std::shared_ptr<host::IClock> time) : time_(std::move(time)) {
  if (!time_) throw ArgumentException("time");
}

ActiveSessions::ActiveSessions(std::shared_ptr<host::IClock> time,
                               std::shared_ptr<IStopBlockStore> store,
                               std::shared_ptr<IStopBlockLog> log)
    : ActiveSessions(std::move(time)) {
  if (!store) throw ArgumentException("store");
  if (!log) throw ArgumentException("log");
  saved_ = Saved{std::move(store), std::move(log)};
  Restore();
}

ActiveSessions::ActiveSessions(std::shared_ptr<host::IClock> time,
                               std::shared_ptr<IStopBlockStore> store,
                               std::shared_ptr<IStopBlockLog> log,
                               std::shared_ptr<ICloseBlockStore> close_store,
                               std::shared_ptr<ICloseBlockLog> close_log,
                               std::shared_ptr<ISignIns> sign_ins)
    : ActiveSessions(std::move(time), std::move(store), std::move(log)) {
  if (!close_store) throw ArgumentException("closeStore");
  if (!close_log) throw ArgumentException("closeLog");
  if (!sign_ins) throw ArgumentException("signIns");
  saved_close_ = SavedClose{std::move(close_store), std::move(close_log), std::move(sign_ins)};
  RestoreClose();
}

ActiveSessions::~ActiveSessions() = default;

void ActiveSessions::Restore() {
  const UtcTime now = time_->UtcNow();
  std::optional<std::string> text;
  try {
    text = saved_->store->Read();
  } catch (const StopBlockStoreException& e) {
    Unreadable(&e);
    return;
  }
  if (!text) return;
  std::optional<UtcTime> end = ParseRoundTrip(*text);
  if (!end) {
    Unreadable(nullptr);
    return;
  }
  if (*end <= now) {
    try {
      saved_->store->Delete();
    } catch (const StopBlockStoreException& e) {
      saved_->log->NotRemoved(e);
    }
    return;
  }
  saved_stop_block_ = *end;
  if (*end - now > kStopBlock) {
    *end = now + kStopBlock;
    Save(*end);
  }
  stop_block_ = StopBlock{*end, time_->MonotonicNow() + (*end - now)};
  saved_->log->LogRestored(*end);
}

void ActiveSessions::Unreadable(const std::exception* failure) {
  saved_->log->LogUnreadable(failure);
  const UtcTime end = time_->UtcNow() + kStopBlock;
  stop_block_ = StopBlock{end, time_->MonotonicNow() + kStopBlock};
  Save(end);
}

void ActiveSessions::RestoreClose() {
  std::optional<std::string> value;
  try {
    value = saved_close_->store->Read();
  } catch (const CloseBlockStoreException& e) {
    UnreadableClose(&e);
    return;
  }
  if (!value) return;
  std::optional<CloseBlock> block = CloseBlockValue::Read(*value);
  if (!block) {
    UnreadableClose(nullptr);
    return;
  }
  if (block->SignIn && saved_close_->sign_ins->Presence(*block->SignIn) == SignInPresence::Gone) {
    try {
      saved_close_->store->Delete();
    } catch (const CloseBlockStoreException& e) {
      saved_close_->log->NotRemoved(e);
    }
    return;
  }
  saved_close_->log->LogRestored();
  close_block_ = std::move(block);
}

void ActiveSessions::UnreadableClose(const std::exception* failure) {
  saved_close_->log->LogUnreadable(failure);
  close_block_ = CloseBlock{};
  try {
    saved_close_->store->Write(CloseBlockValue::Write(*close_block_));
  } catch (const CloseBlockStoreException& e) {
    saved_close_->log->NotSaved(e);
  }
}

// ---------------------------------------------------------------------------
// The stop block

std::optional<UtcTime> ActiveSessions::BlockedUntil(UtcTime now) {
  if (!stop_block_) return std::nullopt;
  const host::IClock::Monotonic mono = time_->MonotonicNow();
  // The block lasts its 5 minutes on the monotonic clock, whatever the wall clock does.
  if (mono >= stop_block_->monotonic_end) return std::nullopt;
  const auto left =
      std::chrono::duration_cast<UtcTime::duration>(stop_block_->monotonic_end - mono);
  const auto shown_left = stop_block_->end - now;
  if (shown_left > left + kClockDrift || shown_left < left - kClockDrift) {
    // The wall clock moved: the end shown and saved is when the block's time runs out now.
    stop_block_->end = now + left;
    Save(stop_block_->end);
  }
  return stop_block_->end;
}

void ActiveSessions::Save(UtcTime end) {
  if (!saved_) return;
  saved_stop_block_ = end;
  try {
    saved_->store->Write(RoundTripText(end));
  } catch (const StopBlockStoreException& e) {
    saved_->log->NotSaved(e);
  }
}

std::optional<UtcTime> ActiveSessions::StopBlockedUntil() {
  std::lock_guard lock(mutex_);
  return BlockedUntil(time_->UtcNow());
}

void ActiveSessions::ReleaseSavedBlock() {
  std::lock_guard lock(mutex_);
  if (!saved_ || BlockedUntil(time_->UtcNow())) return;
  try {
    saved_->store->Delete();
  } catch (const StopBlockStoreException& e) {
    saved_->log->NotRemoved(e);
  }
}

bool ActiveSessions::SavedBlockHolds(IStopBlockStore& store, UtcTime now) {
  std::optional<std::string> text;
  try {
    text = store.Read();
  } catch (const StopBlockStoreException&) {
    return true;
  }
  if (!text) return false;
  std::optional<UtcTime> end = ParseRoundTrip(*text);
  return !end || *end > now;
}

// ---------------------------------------------------------------------------
// Sessions

ActiveSessions::Registration ActiveSessions::Register(std::string_view viewer_display_name,
                                                      AllowedOperations access, EndCallback end,
                                                      bool clipboard,
                                                      std::optional<std::string> viewer_address) {
  if (!end) throw ArgumentException("end");
  auto state = std::make_shared<Registration::State>();
  state->end = std::move(end);
  state->info = ActiveSessionInfo{
      std::string(trd::ipc::CutToUtf16Units(viewer_display_name, ActiveSessionInfo::kMaxNameUnits)),
      access, time_->UtcNow(), clipboard, std::move(viewer_address)};
  std::optional<SessionEndReason> refused;
  {
    std::lock_guard lock(mutex_);
    if (close_block_) {
      refused = SessionEndReason::LocalClose;
    } else if (BlockedUntil(time_->UtcNow())) {
      refused = SessionEndReason::LocalStop;
    } else if (update_held_) {
      refused = SessionEndReason::Update;
    } else if (access_key_holds_ > 0) {
      refused = SessionEndReason::AccessKeyShown;
    } else {
      registrations_.push_back(state);
    }
  }
  Registration registration(shared_from_this(), state);
  if (!refused) {
    changes_.Notify();
  } else if (!state->ended.exchange(true)) {
    state->end(*refused);
  }
  return registration;
}

void ActiveSessions::Remove(const std::shared_ptr<Registration::State>& state) {
  bool listed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(registrations_.begin(), registrations_.end(), state);
    if (it != registrations_.end()) {
      registrations_.erase(it);
      listed = true;
    }
  }
  if (listed) changes_.Notify();
}

ActiveSessionsSnapshot ActiveSessions::Snapshot() {
  std::lock_guard lock(mutex_);
  ActiveSessionsSnapshot snapshot;
  snapshot.Sessions.reserve(registrations_.size());
  for (const auto& r : registrations_) snapshot.Sessions.push_back(r->info);
  snapshot.NewSessionsBlockedUntil = BlockedUntil(time_->UtcNow());
  snapshot.Closed = close_block_;
  return snapshot;
}

base::ChangeSubscription ActiveSessions::Subscribe() { return changes_.Subscribe(); }

bool ActiveSessions::UpdateHeld() const {
  std::lock_guard lock(mutex_);
  return update_held_;
}

std::optional<ActiveSessions::UpdateHold> ActiveSessions::TryHoldForUpdate() {
  {
    std::lock_guard lock(mutex_);
    if (!registrations_.empty() || update_held_) return std::nullopt;
    update_held_ = true;
  }
  return UpdateHold(shared_from_this());
}

void ActiveSessions::ReleaseUpdateHold() {
  {
    std::lock_guard lock(mutex_);
    update_held_ = false;
  }
  changes_.Notify();
}

bool ActiveSessions::AccessKeyShown() const {
  std::lock_guard lock(mutex_);
  return access_key_holds_ > 0;
}

ActiveSessions::AccessKeyHold ActiveSessions::HoldForAccessKey() {
  {
    std::lock_guard lock(mutex_);
    ++access_key_holds_;
  }
  return AccessKeyHold(shared_from_this());
}

void ActiveSessions::ReleaseAccessKeyHold() {
  std::lock_guard lock(mutex_);
  if (access_key_holds_ > 0) --access_key_holds_;
}

std::optional<CloseBlock> ActiveSessions::Closed() const {
  std::lock_guard lock(mutex_);
  return close_block_;
}

bool ActiveSessions::IsClosedFor(uint32_t session_id, std::string_view account) const {
  std::lock_guard lock(mutex_);
  return close_block_ && close_block_->SignIn && close_block_->SignIn->IsOf(session_id, account);
}

std::vector<std::shared_ptr<ActiveSessions::Registration::State>> ActiveSessions::TakeAll() {
  std::vector<std::shared_ptr<Registration::State>> taken;
  for (const auto& r : registrations_) {
    if (!r->ended.exchange(true)) taken.push_back(r);
  }
  return taken;
}

// ---------------------------------------------------------------------------
// Stop and Close

int32_t ActiveSessions::Stop(OnStopped on_stopped) {
  std::vector<std::shared_ptr<Registration::State>> taken;
  UtcTime end;
  {
    std::lock_guard lock(mutex_);
    const UtcTime now = time_->UtcNow();
    end = now + kStopBlock;
    taken = TakeAll();
    const bool in_force = BlockedUntil(now).has_value();
    // Repeated Stops that end nothing rewrite the file at most once a minute.
    const bool skip_save = taken.empty() && in_force && saved_stop_block_ &&
                           end - *saved_stop_block_ < kResaveTolerance;
    stop_block_ = StopBlock{end, time_->MonotonicNow() + kStopBlock};
    if (!skip_save) Save(end);
  }
  changes_.Notify();
  const auto count = static_cast<int32_t>(taken.size());
  if (on_stopped) on_stopped(count, end);
  for (const auto& r : taken) r->end(SessionEndReason::LocalStop);
  return count;
}

CloseOutcome ActiveSessions::Close(uint32_t session_id, const std::string& account,
                                   OnClosed on_closed, OnStopped on_stopped) {
  if (account.empty()) throw ArgumentException("account");
  {
    std::lock_guard lock(mutex_);
    if (close_block_) return CloseOutcome::Ignored;
  }
  if (!saved_close_) {
    Stop(std::move(on_stopped));
    return CloseOutcome::StoppedInstead;
  }
  std::optional<SignIn> sign_in = saved_close_->sign_ins->Current(session_id, account);
  if (!sign_in) {
    saved_close_->log->LogSignInUnreadable();
    Stop(std::move(on_stopped));
    return CloseOutcome::StoppedInstead;
  }
  CloseBlock block{std::move(sign_in)};
  std::vector<std::shared_ptr<Registration::State>> taken;
  {
    std::unique_lock lock(mutex_);
    if (close_block_) return CloseOutcome::Ignored;
    try {
      saved_close_->store->Write(CloseBlockValue::Write(block));
    } catch (const CloseBlockStoreException& e) {
      lock.unlock();
      saved_close_->log->NotSaved(e);
      Stop(std::move(on_stopped));
      return CloseOutcome::StoppedInstead;
    }
    close_block_ = block;
    taken = TakeAll();
  }
  changes_.Notify();
  const auto count = static_cast<int32_t>(taken.size());
  if (on_closed) on_closed(count);
  for (const auto& r : taken) r->end(SessionEndReason::LocalClose);
  return CloseOutcome::Closed;
}

bool ActiveSessions::EndClose(const CloseBlock& block) {
  {
    std::lock_guard lock(mutex_);
    if (!close_block_ || !(*close_block_ == block)) return false;
    close_block_.reset();
    try {
      saved_close_->store->Delete();
    } catch (const CloseBlockStoreException& e) {
      saved_close_->log->NotRemoved(e);
    }
  }
  saved_close_->log->LogEnded();
  changes_.Notify();
  return true;
}

std::optional<CloseBlock> ActiveSessions::EndCloseBlock() {
  if (!saved_close_) return std::nullopt;
  std::optional<CloseBlock> block = Closed();
  if (!block || !EndClose(*block)) return std::nullopt;
  return block;
}

void ActiveSessions::RecheckCloseBlock() {
  if (!saved_close_) return;
  std::optional<CloseBlock> block = Closed();
  if (!block || !block->SignIn) return;
  if (saved_close_->sign_ins->Presence(*block->SignIn) == SignInPresence::Gone) EndClose(*block);
}

std::optional<CloseBlock> ActiveSessions::Reopen(uint32_t session_id, const std::string& account,
                                                 Confirm confirm) {
  if (account.empty()) throw ArgumentException("account");
  if (!saved_close_) return std::nullopt;
  std::optional<CloseBlock> block = Closed();
  if (!block || !block->SignIn || !block->SignIn->IsOf(session_id, account)) return std::nullopt;
  std::optional<SignIn> sign_in = saved_close_->sign_ins->Current(session_id, account);
  if (!sign_in) return std::nullopt;
  if (!EndReopened(*block, *sign_in, confirm)) return std::nullopt;
  return block;
}

bool ActiveSessions::LiftedLately(const SignIn& sign_in, host::IClock::Monotonic now) {
  std::erase_if(lifted_lately_,
                [&](const auto& entry) { return now - entry.second >= kLiftedLately; });
  return std::any_of(lifted_lately_.begin(), lifted_lately_.end(),
                     [&](const auto& entry) { return entry.first == sign_in; });
}

bool ActiveSessions::EndReopened(const CloseBlock& block, const SignIn& sign_in,
                                 const Confirm& confirm) {
  {
    std::lock_guard lock(mutex_);
    if (reopening_ || !close_block_ || !(*close_block_ == block) ||
        LiftedLately(sign_in, time_->MonotonicNow())) {
      return false;
    }
    reopening_ = true;
  }
  struct ClearMark {
    ActiveSessions* self;
    ~ClearMark() {
      std::lock_guard lock(self->mutex_);
      self->reopening_ = false;
    }
  } clear_mark{this};

  if (confirm && !confirm()) return false;
  bool lifted = false;
  {
    std::unique_lock lock(mutex_);
    if (!close_block_ || !(*close_block_ == block)) return true;
    try {
      saved_close_->store->Delete();
    } catch (const CloseBlockStoreException& e) {
      lifted_lately_.emplace_back(sign_in, time_->MonotonicNow());
      lock.unlock();
      saved_close_->log->NotReopened(e);
      return false;
    }
    lifted_lately_.emplace_back(sign_in, time_->MonotonicNow());
    close_block_.reset();
    lifted = true;
  }
  if (lifted) changes_.Notify();
  return true;
}

// ---------------------------------------------------------------------------
// CloseBlockWatch

CloseBlockWatch::CloseBlockWatch(std::shared_ptr<ActiveSessions> sessions,
                                 std::chrono::steady_clock::duration period)
    : sessions_(std::move(sessions)), period_(period) {
  if (!sessions_) throw ArgumentException("sessions");
}

boost::asio::awaitable<void> CloseBlockWatch::RunAsync(base::CancellationToken cancel) {
  while (true) {
    cancel.ThrowIfCancellationRequested();
    sessions_->RecheckCloseBlock();
    co_await base::Delay(period_, cancel);
  }
}

// ---------------------------------------------------------------------------
// AccountHandoff

AccountHandoff::AccountHandoff(OnAccountChanged on_account_changed)
    : on_account_changed_(std::move(on_account_changed)) {}

AccountHandoffVerdict AccountHandoff::Decide(const ConsoleView& view) {
  std::lock_guard lock(mutex_);
  if (!view.IsSettled()) return AccountHandoffVerdict::NotSettled;
  const std::optional<std::string>& account = view.Owner.Account();
  if (account && (!last_account_ || !SameIgnoringCase(*account, *last_account_))) {
    last_account_ = *account;
    return AccountHandoffVerdict::NewAccount;
  }
  return AccountHandoffVerdict::SameAccount;
}

AccountHandoffVerdict AccountHandoff::Check(const ConsoleView& view) {
  const AccountHandoffVerdict verdict = Decide(view);
  if (verdict == AccountHandoffVerdict::NewAccount && on_account_changed_) {
    on_account_changed_(*view.Owner.Account());
  }
  return verdict;
}

}  // namespace trd::daemon::remote
