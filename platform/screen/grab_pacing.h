#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace trd::platform::screen {

// When a capture stream grabs its screen: the decision alone, on times and events that the
// stream hands in, with no display server and no clock of its own.
//
// A rate budget, not a grid: credits are earned at the frame rate, up to `kBurst` credits, and
// each grab that makes a picture spends one; so on average there are no more pictures than the
// frame rate allows, but a change that comes soon after the last grab is grabbed at once while a
// credit is left, and otherwise as soon as one is earned, whatever the phase of the content
// against the stream. A grab that finds nothing new spends none. Above `kWholeScreenRate` a
// second, a picture that changed much of the screen spends more, in proportion to how much of it
// changed: pictures that change little (and cost the encoder little) come at the frame rate,
// pictures of the whole screen no more often than `kWholeScreenRate` a second. A busy stream (one
// told of changes over the last second half as often again as the frame rate allows pictures, or
// more, that has spent a credit lately) grabs half an interval after the first change rather than
// at once, gathering what comes with it: content that changes faster than the frame rate (two
// animations out of step with each other and with the stream) is then grabbed once a frame, never
// more than half an interval after any change, where grabbing each first change at once spends the
// credits early and leaves later changes waiting up to a whole interval, at a phase that locks to
// the content's.
//
// Between changes the stream looks at the screen once an interval. Where everything a grab would
// show is told (its change watch tells of every change, move of the pointer and new cursor), a
// grab that found nothing new with the server settled (no notice on its way) lets the stream
// rest: it grabs again when something stirs, and looks once every `kRestingLook` for what no
// notice tells. A lost change watch ends the rest and the resting for good.
//
// For its first half second, and its first three pictures, every grab of a stream is a picture
// even of an unchanged screen (see `Warm`): a consumer still setting up when the first one comes
// would otherwise see nothing until the screen changes.
class GrabPacing {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr int kBurst = 2;
  // The stirs of the last second kept to tell a busy stream by (more means busy at any rate).
  static constexpr size_t kStirsKept = 256;
  static constexpr std::chrono::seconds kRestingLook{1};
  static constexpr std::chrono::milliseconds kWarmUp{500};
  static constexpr int kWarmUpPictures = 3;
  static constexpr double kWholeScreenRate = 30;

  // A stream started at `now`, grabbing at most once per `interval` on average; `can_rest`
  // where its change watch tells of everything a grab would show.
  GrabPacing(Duration interval, bool can_rest, TimePoint now);

  // When the next grab is due (at or before now: now); `TimePoint::max()` while a grab is on its
  // way, whose end decides.
  TimePoint due() const;

  // A grab is handed over at `now`. Gives the number of stirs it sees, for its end.
  uint64_t Began(TimePoint now);
  // The grab that began at `began`, when `stirs` things had stirred, ended at `now`: it made a
  // `picture` or not, which changed `changed` (0 to 1) of the screen, and the server then
  // `settled` (no notice of a change on its way).
  void Ended(TimePoint now, TimePoint began, uint64_t stirs, bool picture, bool settled,
             double changed = 0);

  // Something that the next grab may show stirred at `now`.
  void Stirred(TimePoint now);
  // The change watch is gone at `now`: nothing tells of changes any more.
  void WatchLost(TimePoint now);
  // A new frame rate from `now` on.
  void SetInterval(Duration interval, TimePoint now);

  // A grab at `now` makes a picture even of an unchanged screen.
  bool Warm(TimePoint now) const;

  bool resting() const { return resting_; }

 private:
  // Credits at `now`, in grabs.
  double CreditAt(TimePoint now) const;
  // When a credit is there to spend, from `now` on.
  TimePoint Affordable(TimePoint now) const;

  Duration interval_;
  bool can_rest_;
  const TimePoint warm_until_;
  int warm_pictures_left_ = kWarmUpPictures;
  // The credit as of `credit_at_`.
  double credit_ = kBurst;
  TimePoint credit_at_;
  // When the last grab began, and whether one is on its way.
  TimePoint last_began_;
  bool started_ = false;
  bool in_flight_ = false;
  // What stirred, in all, and whether something stirred since the last grab began.
  uint64_t stirs_ = 0;
  bool stirred_ = false;
  // A busy stream's grab of what stirred comes no earlier than this.
  TimePoint gather_until_ = TimePoint::min();
  std::deque<TimePoint> recent_stirs_;
  bool resting_ = false;
};

}  // namespace trd::platform::screen
