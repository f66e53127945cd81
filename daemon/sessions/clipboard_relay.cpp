#include "daemon/sessions/clipboard_relay.h"

#include "daemon/host/interop/failure.h"
#include "ipc/utf.h"

namespace trd::daemon::sessions {

using host::interop::ArgumentException;
using host::interop::InvalidOperationException;

bool ClipboardRelay::Fits(std::string_view text) {
  // Cheap first: no text longer than the limit in bytes can fit, and one within a third of it
  // fits even with every byte replaced.
  if (text.size() > static_cast<size_t>(kMaxBytes)) return false;
  if (text.size() * 3 <= static_cast<size_t>(kMaxBytes)) return true;
  return ipc::Utf8SizeReplacing(text) <= static_cast<size_t>(kMaxBytes);
}

void ClipboardRelay::Attach(std::shared_ptr<remote::AccountHandoff> handoff,
                            std::shared_ptr<IClipboardSender> sender) {
  if (handoff == nullptr) throw ArgumentException("handoff");
  if (sender == nullptr) throw ArgumentException("sender");
  std::lock_guard lock(mutex_);
  if (state_.sender != nullptr) throw InvalidOperationException("A viewer is already attached.");
  state_.handoff = std::move(handoff);
  state_.sender = std::move(sender);
}

void ClipboardRelay::Detach(const IClipboardSender* sender) {
  std::lock_guard lock(mutex_);
  if (state_.sender.get() != sender || sender == nullptr) return;
  state_.sender.reset();
  state_.handoff.reset();
}

void ClipboardRelay::AttachLocal(std::shared_ptr<ILocalClipboard> local) {
  if (local == nullptr) throw ArgumentException("local");
  std::lock_guard lock(mutex_);
  state_.local = std::move(local);
}

void ClipboardRelay::DetachLocal(const ILocalClipboard* local) {
  std::lock_guard lock(mutex_);
  if (state_.local.get() == local && local != nullptr) state_.local.reset();
}

ClipboardRelay::State ClipboardRelay::Copy() {
  std::lock_guard lock(mutex_);
  return state_;
}

bool ClipboardRelay::MayCross(const State& s) {
  if (!s.view || s.handoff == nullptr || !s.unlocked) return false;
  if (s.view->Desktop != pb::INPUT_DESKTOP_DEFAULT) return false;
  return s.handoff->Check(*s.view) != remote::AccountHandoffVerdict::NotSettled;
}

ClipboardOutcome ClipboardRelay::FromViewer(const std::string& text) {
  const State s = Copy();
  if (s.sender == nullptr) return ClipboardOutcome::NotAllowed;
  if (!Fits(text)) return ClipboardOutcome::TooLarge;
  if (MayCross(s) && s.local != nullptr && s.local->TrySet(text)) return ClipboardOutcome::Sent;
  return ClipboardOutcome::NotNow;
}

bool ClipboardRelay::FromLocal(const std::string& text) {
  const State s = Copy();
  if (s.sender == nullptr || !Fits(text) || !MayCross(s)) return false;
  return s.sender->TrySendClipboard(text);
}

bool ClipboardRelay::MayReach(const IClipboardSender* session) {
  const State s = Copy();
  return session != nullptr && s.sender.get() == session && MayCross(s);
}

boost::asio::awaitable<void> ClipboardRelay::OnHelperMessageAsync(
    const pb::HelperToService& message, const supervision::ConsoleView& view) {
  OnHelperMessage(message, view);
  co_return;
}

void ClipboardRelay::OnHelperMessage(const pb::HelperToService& message,
                                     const supervision::ConsoleView& view) {
  std::lock_guard lock(mutex_);
  state_.view = view;
  if (message.has_desktop_changed()) {
    const auto& desktop = message.desktop_changed();
    state_.unlocked = desktop.has_screen_locked() && !desktop.screen_locked();
  }
}

void ClipboardRelay::OnHelperChanged() {
  std::lock_guard lock(mutex_);
  state_.view.reset();
  state_.unlocked = false;
}

ClipboardPacer::ClipboardPacer(TimeSource time) : time_(std::move(time)) {
  if (!time_) throw ArgumentException("time");
}

std::optional<std::string> ClipboardPacer::Offer(std::string text, uint64_t buffered) {
  if (waiting_) ++replaced_;
  waiting_ = std::move(text);
  return Due(buffered);
}

std::optional<std::string> ClipboardPacer::Due(uint64_t buffered) {
  if (!waiting_ || buffered > kMaxBuffered) return std::nullopt;
  const auto now = time_();
  if (last_send_ && now - *last_send_ < kSpacing) return std::nullopt;
  last_send_ = now;
  std::optional<std::string> text;
  text.swap(waiting_);
  return text;
}

void ClipboardPacer::Drop() {
  if (!waiting_) return;
  waiting_.reset();
  ++dropped_;
}

}  // namespace trd::daemon::sessions
