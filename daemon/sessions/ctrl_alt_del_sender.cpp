#include "daemon/sessions/ctrl_alt_del_sender.h"

#include <cmath>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::sessions {

namespace {

std::string RoundedMilliseconds(std::chrono::nanoseconds span) {
  return std::to_string(std::llround(static_cast<double>(span.count()) / 1e6));
}

}  // namespace

std::string LogText(const CtrlAltDelResult& result) {
  std::string text(MemberName(result.Outcome));
  if (!result.SentAfter) return text;
  text += " (sent in " + RoundedMilliseconds(*result.SentAfter) + " ms";
  if (result.ShownAfter) {
    text +=
        ", Winlogon reported " + RoundedMilliseconds(*result.ShownAfter) + " ms after the press";
  }
  return text + ")";
}

CtrlAltDelSender::CtrlAltDelSender(std::chrono::steady_clock::duration wait, TimeSource time)
    : wait_(wait), time_(time ? std::move(time) : TimeSource(&std::chrono::steady_clock::now)) {}

boost::asio::awaitable<CtrlAltDelResult> CtrlAltDelSender::SendAsync(
    std::function<bool()> try_send, base::CancellationToken cancel) {
  if (!try_send) throw host::interop::ArgumentException("trySend");
  const auto start = time_();
  auto check = std::make_shared<Check>();
  {
    std::lock_guard lock(mutex_);
    if (in_progress_) co_return CtrlAltDelResult{CtrlAltDelOutcome::Busy};
    in_progress_ = true;
    check->observable =
        desktop_ != pb::INPUT_DESKTOP_UNSPECIFIED && desktop_ != pb::INPUT_DESKTOP_WINLOGON;
    check->start = start;
    check_ = check;
  }
  struct Done {
    CtrlAltDelSender* self;
    ~Done() {
      std::lock_guard lock(self->mutex_);
      self->check_.reset();
      self->in_progress_ = false;
    }
  } done{this};

  if (!try_send()) co_return CtrlAltDelResult{CtrlAltDelOutcome::Unavailable};
  const std::chrono::nanoseconds sent_after = time_() - start;
  if (!check->observable) {
    co_return CtrlAltDelResult{CtrlAltDelOutcome::Unobservable, sent_after};
  }
  auto either = base::CancellationSource::CreateLinked({check->completion.Token(), cancel});
  either.CancelAfter(wait_);
  co_await base::WaitAsync(either.Token());
  if (check->completion.IsCancellationRequested()) {
    std::optional<std::chrono::nanoseconds> shown_after;
    {
      std::lock_guard lock(mutex_);
      shown_after = check->shown_after;
    }
    co_return CtrlAltDelResult{CtrlAltDelOutcome::Shown, sent_after, shown_after};
  }
  cancel.ThrowIfCancellationRequested();
  co_return CtrlAltDelResult{CtrlAltDelOutcome::NoEffect, sent_after};
}

boost::asio::awaitable<void> CtrlAltDelSender::OnHelperMessageAsync(
    const pb::HelperToService& message, const supervision::ConsoleView&) {
  OnHelperMessage(message);
  co_return;
}

void CtrlAltDelSender::OnHelperMessage(const pb::HelperToService& message) {
  if (!message.has_desktop_changed()) return;
  std::shared_ptr<Check> completed;
  {
    std::lock_guard lock(mutex_);
    desktop_ = message.desktop_changed().desktop();
    if (check_ != nullptr && desktop_ == pb::INPUT_DESKTOP_WINLOGON && !check_->shown_after) {
      check_->shown_after = time_() - check_->start;
      completed = check_;
    }
  }
  // Outside the lock: the cancellation's callbacks resume the waiting request.
  if (completed) completed->completion.Cancel();
}

void CtrlAltDelSender::OnHelperChanged() {
  std::lock_guard lock(mutex_);
  desktop_ = pb::INPUT_DESKTOP_UNSPECIFIED;
}

}  // namespace trd::daemon::sessions
