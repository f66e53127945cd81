#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "platform/encoder/compression_session.h"

namespace trd::platform::encoder {

// The quantiser of each picture of a stream, chosen from how many of its macroblocks the
// picture codes and what a coded macroblock cost lately, so that the stream keeps to an average
// bit rate and never sends more than a data-rate limit allows in any of its windows. It has no
// encoder of its own: the session asks it for a picture's quantiser and tells it what came out.
//
// The encoder skips a macroblock it is told is unchanged without a look only while the picture's
// quantiser is no finer than the last picture's; a finer one makes it analyse the whole picture
// again (and refine it at the finer quantiser, in bits). So the quantiser is held at a level: a
// picture that needs a coarser one raises the level at once, and the level comes down only in
// steps, each a picture that refines the whole screen, once the pictures of the last
// `kSettle` have needed less and the bits saved pay for the step. A still or slowly changing
// screen then costs one cheap picture per change at the finest level its bits allow.
//
// The average: a balance earns the bit rate as time goes on, up to `kBank` worth, and each
// picture spends what it came out as; a picture's target is its share of the frame rate plus a
// part of the balance, so a debt (after a key frame, say) is paid back over the next `kRepay`
// and savings spent over as long. The limit: every picture must fit in what the pictures of the
// window before it left of the limit; a picture that doesn't fit even at the coarsest quantiser
// while a later one would is dropped (`Plan` gives none), as an encoder that keeps to its data
// rate drops frames.
class RateControl {
 public:
  // Finer than this spends bits and time on differences nobody sees on a screen's content.
  static constexpr int kMinQp = 12;
  static constexpr int kMaxQp = 51;
  // How long the pictures must have needed less before the level comes down a step, and how far
  // one step goes.
  static constexpr double kSettle = 0.5;
  static constexpr int kRefineStep = 6;
  // A smaller step is not worth refining the whole screen for.
  static constexpr int kMinStep = 2;
  // The most of the bit rate the balance keeps, in seconds, and what a key frame may spend.
  static constexpr double kBank = 0.5;
  static constexpr double kKeySeconds = 0.5;
  // Over how long a debt or savings of the balance are spread.
  static constexpr double kRepay = 2;

  // A stream of pictures of `macroblocks` macroblocks, each in `slices` slices.
  RateControl(int macroblocks, int slices);

  void SetBitrate(int64_t bits_per_second);
  void SetRateLimit(std::optional<DataRateLimit> limit);
  void SetFrameRate(int frames_per_second);

  // The quantiser of a picture at `time` (seconds on the stream's clock, never going back) that
  // codes `coded` of its macroblocks, or of a key frame; none where the data-rate limit leaves
  // no room for it now but will later.
  std::optional<int> Plan(double time, int coded, bool key);
  // The picture planned last came out as `bytes`.
  void Encoded(size_t bytes);
  // `bytes` went out at `time` without an encode (a repeated picture).
  void Sent(double time, size_t bytes);

  // The quantiser the next picture that needs no more will have.
  int level() const { return level_; }

 private:
  enum Kind { kInter = 0, kIntra = 1, kRefine = 2 };

  // What a coded macroblock takes at a quantiser: a part that the quantiser doesn't change (the
  // macroblock's type and motion) and one that halves every 6 steps coarser (its residual). The
  // bits follow what the last pictures came out as; the fixed part's share follows how their
  // bits moved when the quantiser moved.
  class BitModel {
   public:
    explicit BitModel(double first_bits);
    double Bits(int qp) const;
    // The finest quantiser at which a macroblock takes no more than `bits`; where no quantiser
    // gets it there, the one past which a coarser one saves little.
    double Qp(double bits) const;
    // A picture at `qp` took `bits` a coded macroblock; `weight` (0 to 1) is how much it tells,
    // `coverage` the share of the screen it coded.
    void Observe(int qp, double bits, double weight, double coverage);

   private:
    double log_bits_;   // log2 of the bits at quantiser 26
    double fixed_;      // the fixed part's share there
    int last_qp_ = -1;  // the last picture seen that coded much of the screen, and its bits
    double last_bits_ = 0;
  };

  // Time moves on to `time`: the balance earns, the window forgets.
  void Advance(double time);
  // Bits a picture of `kind` coding `coded` macroblocks at `qp` is expected to take; pessimistic
  // where it guards the limit.
  double Expected(Kind kind, int coded, int qp, bool pessimistic) const;
  // The finest quantiser at which such a picture is expected within `bits`.
  int QpFor(Kind kind, int coded, double bits, bool pessimistic) const;
  // What the limit leaves for a picture now, in bits; none without a limit.
  std::optional<double> Room() const;
  std::optional<double> LimitBits() const;

  const int macroblocks_;
  const double overhead_bits_;
  double bitrate_ = 1'000'000;
  std::optional<DataRateLimit> limit_;
  double frame_rate_ = 30;

  bool started_ = false;
  double time_ = 0;
  double balance_ = 0;
  // The pictures of the limit's window: when, and how many bits.
  std::deque<std::pair<double, double>> window_;
  double window_bits_ = 0;
  // Bits of one coded macroblock, per kind.
  BitModel models_[3];
  int level_ = kMinQp;
  // When the level last moved, and what the pictures since `kSettle` ago needed.
  double level_moved_ = -1e9;
  std::deque<std::pair<double, int>> needs_;
  struct Planned {
    Kind kind;
    int coded;
    int qp;
  };
  std::optional<Planned> planned_;
};

}  // namespace trd::platform::encoder
