#include "platform/encoder/rate_control.h"

#include <algorithm>
#include <cmath>

namespace trd::platform::encoder {

namespace {

// The quantiser the models are kept at.
constexpr int kModelQp = 26;
// What a coded macroblock takes at `kModelQp` before anything is seen, per kind (inter, intra,
// refinement): a desktop's content, erring high so a first picture keeps within the limit.
constexpr double kFirstBits[] = {60, 600, 15};
// Where the limit is at stake, a coded macroblock is expected to take no less than this at
// `kModelQp` (half as much each 6 steps coarser).
constexpr double kPessimisticBits[] = {200, 1200, 60};
// How much of the room the limit leaves a picture may be planned to take: prediction errs.
constexpr double kRoomShare = 0.5;
constexpr double kKeyRoomShare = 0.6;
// How much a new picture weighs against what the model has seen, per kind.
constexpr double kLearn[] = {0.3, 0.5, 0.5};
// Where the pictures seen all had about the same quantiser, the share of their bits taken as the
// part no quantiser changes.
constexpr double kFixedShare = 0.2;

// The residual's scale at `qp`: 1 at `kModelQp`, halved each 6 steps coarser.
double Scale(double qp) { return std::exp2((kModelQp - qp) / 6); }
double QpOfScale(double scale) { return kModelQp - 6 * std::log2(scale); }

}  // namespace

RateControl::BitModel::BitModel(double first_bits)
    : log_bits_(std::log2(first_bits)), fixed_(kFixedShare) {}

double RateControl::BitModel::Bits(int qp) const {
  return std::exp2(log_bits_) * (fixed_ + (1 - fixed_) * Scale(qp));
}

double RateControl::BitModel::Qp(double bits) const {
  // Where no quantiser gets it there: where the residual is half the fixed part, past which a
  // coarser quantiser saves at most a third of the bits for all that it costs in quality.
  const double share = std::max(bits / std::exp2(log_bits_) - fixed_, 0.5 * fixed_);
  if (share <= 0) return kMaxQp;
  return QpOfScale(share / (1 - fixed_));
}

void RateControl::BitModel::Observe(int qp, double bits, double weight, double coverage) {
  bits = std::max(bits, 0.5);
  // Far from what was expected (other content), the bits follow at once.
  const double error = std::log2(bits / Bits(qp));
  log_bits_ += (std::abs(error) > 1 ? std::min(0.5, 3 * weight) : weight) * error;
  // Only a picture that codes much of the screen tells how bits move with the quantiser: two
  // such in a row at quantisers apart tell the fixed share by how much their bits moved.
  if (coverage < 0.5) return;
  if (last_qp_ >= 0 && std::abs(qp - last_qp_) >= 2) {
    const double ratio = bits / last_bits_, s = Scale(qp), s0 = Scale(last_qp_);
    const double denominator = 1 - ratio - s + ratio * s0;
    if (std::abs(denominator) > 1e-6) {
      const double fixed = std::clamp((ratio * s0 - s) / denominator, 0.0, 0.9);
      fixed_ += weight * (fixed - fixed_);
    }
  }
  last_qp_ = qp;
  last_bits_ = bits;
}

RateControl::RateControl(int macroblocks, int slices)
    : macroblocks_(std::max(1, macroblocks)),
      // A slice header and the run of skipped macroblocks that ends it.
      overhead_bits_(std::max(1, slices) * 200.0),
      models_{BitModel(kFirstBits[0]), BitModel(kFirstBits[1]), BitModel(kFirstBits[2])} {}

void RateControl::SetBitrate(int64_t bits_per_second) {
  bitrate_ = static_cast<double>(std::max<int64_t>(1, bits_per_second));
  balance_ = std::min(balance_, bitrate_ * kBank);
}

void RateControl::SetRateLimit(std::optional<DataRateLimit> limit) {
  if (limit && (limit->bytes <= 0 || limit->seconds <= 0)) limit.reset();
  limit_ = limit;
}

void RateControl::SetFrameRate(int frames_per_second) {
  frame_rate_ = std::max(1, frames_per_second);
}

void RateControl::Advance(double time) {
  if (!started_) {
    started_ = true;
    time_ = time;
  }
  if (time > time_) {
    balance_ = std::min(bitrate_ * kBank, balance_ + bitrate_ * (time - time_));
    time_ = time;
  }
  const double since = limit_ ? time_ - limit_->seconds : time_;
  while (!window_.empty() && (!limit_ || window_.front().first <= since)) {
    window_bits_ -= window_.front().second;
    window_.pop_front();
  }
  if (window_.empty()) window_bits_ = 0;
}

std::optional<double> RateControl::LimitBits() const {
  if (!limit_) return std::nullopt;
  return limit_->bytes * 8;
}

std::optional<double> RateControl::Room() const {
  const std::optional<double> limit = LimitBits();
  if (!limit) return std::nullopt;
  return std::max(0.0, *limit - window_bits_);
}

double RateControl::Expected(Kind kind, int coded, int qp, bool pessimistic) const {
  double per_macroblock = models_[kind].Bits(qp);
  if (pessimistic) per_macroblock = std::max(per_macroblock, kPessimisticBits[kind] * Scale(qp));
  return overhead_bits_ + coded * per_macroblock;
}

int RateControl::QpFor(Kind kind, int coded, double bits, bool pessimistic) const {
  if (coded == 0) return kMinQp;
  const double per_macroblock = (bits - overhead_bits_) / coded;
  if (per_macroblock <= 0) return kMaxQp;
  double qp = models_[kind].Qp(per_macroblock);
  if (pessimistic) qp = std::max(qp, QpOfScale(per_macroblock / kPessimisticBits[kind]));
  return std::clamp(static_cast<int>(std::ceil(qp - 1e-9)), kMinQp, kMaxQp);
}

std::optional<int> RateControl::Plan(double time, int coded, bool key) {
  Advance(time);
  coded = key ? macroblocks_ : std::clamp(coded, 0, macroblocks_);
  const std::optional<double> room = Room();
  const std::optional<double> limit = LimitBits();
  // A picture the limit has no room for now, even at the coarsest quantiser, waits for the
  // window to move on: for room to spare where the limit has that, else for the whole of it;
  // one that could never fit goes out at the coarsest.
  const Kind worst = key ? kIntra : kInter;
  const double share = key ? kKeyRoomShare : kRoomShare;
  const double smallest = Expected(worst, coded, kMaxQp, true);
  if (room) {
    const bool spare = smallest <= *limit * share;
    if (spare ? smallest > *room * share : smallest <= *limit && smallest > *room)
      return std::nullopt;
  }

  Kind kind = worst;
  int qp;
  if (key) {
    double target = bitrate_ * kKeySeconds + std::max(0.0, balance_);
    qp = QpFor(kIntra, coded, target, false);
    if (room) qp = std::max(qp, QpFor(kIntra, coded, *room * share, true));
    level_ = qp;
    level_moved_ = time_;
    needs_.clear();
  } else {
    // Its share of the frame rate, and of the balance over `kRepay`.
    const double per_picture = bitrate_ / frame_rate_;
    const double target =
        std::max(per_picture * 0.1, per_picture + balance_ / (frame_rate_ * kRepay));
    int need = QpFor(kInter, coded, target, false);
    if (room) need = std::max(need, QpFor(kInter, coded, *room * share, true));
    while (!needs_.empty() && needs_.front().first < time_ - kSettle) needs_.pop_front();
    needs_.emplace_back(time_, need);
    qp = std::max(level_, need);
    if (qp > level_) {
      level_ = qp;
      level_moved_ = time_;
    } else if (time_ - level_moved_ >= kSettle) {
      // Settled: the finest step down towards what the last pictures needed that the bits pay
      // for, by no more than `kRefineStep` and no less than `kMinStep`, with a step's margin above
      // that need (paying for the step must not raise it again). The refining picture codes the
      // macroblocks that changed as well as refining the rest.
      int needed = kMinQp;
      for (const auto& [at, need_then] : needs_) needed = std::max(needed, need_then);
      const int finest =
          std::max({level_ - kRefineStep, kMinQp, needed > kMinQp ? needed + 1 : kMinQp});
      for (int step = finest; step <= level_ - kMinStep; ++step) {
        const bool affordable =
            Expected(kRefine, macroblocks_, step, false) <= std::max(0.0, balance_) + per_picture &&
            (!room || Expected(kRefine, macroblocks_ - coded, step, true) +
                              Expected(kInter, coded, step, true) <=
                          *room * share);
        if (!affordable) continue;
        qp = level_ = step;
        level_moved_ = time_;
        kind = kRefine;
        coded = macroblocks_;
        break;
      }
    }
  }
  planned_ = Planned{kind, coded, qp};
  return qp;
}

void RateControl::Encoded(size_t bytes) {
  const double bits = static_cast<double>(bytes) * 8;
  balance_ -= bits;
  window_.emplace_back(time_, bits);
  window_bits_ += bits;
  if (!planned_) return;
  const Planned p = *planned_;
  planned_.reset();
  // A picture that codes few macroblocks tells more of its headers than of what a macroblock
  // costs: it teaches the model less.
  if (p.coded == 0) return;
  const double per_macroblock = std::max(0.0, bits - overhead_bits_) / p.coded;
  const double coverage = static_cast<double>(p.coded) / macroblocks_;
  const double weight = static_cast<double>(p.coded) / (p.coded + macroblocks_ / 16.0);
  models_[p.kind].Observe(p.qp, per_macroblock, kLearn[p.kind] * weight, coverage);
}

void RateControl::Sent(double time, size_t bytes) {
  Advance(time);
  const double bits = static_cast<double>(bytes) * 8;
  balance_ -= bits;
  window_.emplace_back(time_, bits);
  window_bits_ += bits;
}

}  // namespace trd::platform::encoder
