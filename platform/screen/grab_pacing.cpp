#include "platform/screen/grab_pacing.h"

#include <algorithm>

namespace trd::platform::screen {

GrabPacing::GrabPacing(Duration interval, bool can_rest, TimePoint now)
    : interval_(interval > Duration::zero() ? interval : Duration(1)),
      can_rest_(can_rest),
      warm_until_(now + kWarmUp),
      credit_at_(now),
      last_began_(now) {}

double GrabPacing::CreditAt(TimePoint now) const {
  if (now <= credit_at_) return credit_;
  return std::min<double>(kBurst, credit_ + std::chrono::duration<double>(now - credit_at_) /
                                                std::chrono::duration<double>(interval_));
}

GrabPacing::TimePoint GrabPacing::Affordable(TimePoint now) const {
  const double credit = CreditAt(now);
  if (credit >= 1) return now;
  return now + std::chrono::duration_cast<Duration>((1 - credit) * interval_);
}

GrabPacing::TimePoint GrabPacing::due() const {
  if (in_flight_) return TimePoint::max();
  if (!started_) return credit_at_;  // the first grab comes at once
  // Something to show: as soon as the budget allows.
  if (stirred_) return std::max(Affordable(std::max(credit_at_, last_began_)), gather_until_);
  // Nothing told: a look an interval after the last grab, or a resting look, within the budget.
  const bool look = !resting_ || Warm(last_began_);
  return Affordable(last_began_ +
                    (look ? interval_ : std::chrono::duration_cast<Duration>(kRestingLook)));
}

uint64_t GrabPacing::Began(TimePoint now) {
  last_began_ = now;
  started_ = true;
  in_flight_ = true;
  stirred_ = false;
  return stirs_;
}

void GrabPacing::Ended(TimePoint now, TimePoint began, uint64_t stirs, bool picture, bool settled,
                       double changed) {
  (void)now;
  in_flight_ = false;
  // A picture spends a credit, and above `kWholeScreenRate` more as it changed more of the
  // screen; a look that found nothing spends none.
  if (picture) {
    const double rate = std::chrono::duration<double>(std::chrono::seconds(1)) /
                        std::chrono::duration<double>(interval_);
    const double cost =
        1 + std::clamp(changed, 0.0, 1.0) * std::max(0.0, rate / kWholeScreenRate - 1);
    credit_ = std::max(1 - cost, CreditAt(began) - cost);
    credit_at_ = std::max(credit_at_, began);
  }
  if (picture && warm_pictures_left_ > 0) --warm_pictures_left_;
  // Whatever stirred while the grab ran is still to be grabbed. A picture is looked at again an
  // interval on; a grab that found nothing, the server settled, lets the stream rest where it can.
  if (stirs != stirs_) stirred_ = true;
  resting_ = can_rest_ && !stirred_ && !picture && settled;
}

void GrabPacing::Stirred(TimePoint now) {
  // What stirred over the last second: half as often again as the frame rate or more, the stream
  // is busy.
  while (!recent_stirs_.empty() && recent_stirs_.front() <= now - std::chrono::seconds(1))
    recent_stirs_.pop_front();
  if (recent_stirs_.size() < kStirsKept) recent_stirs_.push_back(now);
  const bool busy = static_cast<double>(recent_stirs_.size()) >
                    1.5 * std::chrono::duration<double>(std::chrono::seconds(1)) /
                        std::chrono::duration<double>(interval_);
  // The first stir since the last grab: a busy stream that has spent a credit lately waits half
  // an interval for what comes with it.
  if (!stirred_) {
    gather_until_ = busy && CreditAt(now) < kBurst ? now + interval_ / 2 : TimePoint::min();
  }
  ++stirs_;
  stirred_ = true;
  resting_ = false;
}

void GrabPacing::WatchLost(TimePoint now) {
  (void)now;
  can_rest_ = false;
  resting_ = false;
}

void GrabPacing::SetInterval(Duration interval, TimePoint now) {
  credit_ = CreditAt(now);
  credit_at_ = std::max(credit_at_, now);
  interval_ = interval > Duration::zero() ? interval : Duration(1);
}

bool GrabPacing::Warm(TimePoint now) const { return warm_pictures_left_ > 0 || now < warm_until_; }

}  // namespace trd::platform::screen
