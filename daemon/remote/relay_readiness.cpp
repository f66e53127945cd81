#include "daemon/remote/relay_readiness.h"

#include <algorithm>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

using supervision::HelperStatusSnapshot;

std::optional<std::string> RelayReadinessPacer::DetailFor(int fault) {
  static constexpr std::string_view kDetails[] = {
      "mediaFoundationUnavailable", "encoderUnavailable",        "captureUnavailable",
      "inputDesktopInaccessible",   "screenRecordingNotGranted", "accessibilityNotGranted"};
  if (fault < 1 || fault > 6) return std::nullopt;
  return std::string(kDetails[fault - 1]);
}

RelayReadinessReport RelayReadinessPacer::From(const HelperStatusSnapshot& helper) {
  const auto& faults = *helper.Faults;
  if (helper.CaptureWorks()) {
    const bool no_accessibility =
        std::find(faults.begin(), faults.end(),
                  supervision::pb::HELPER_FAULT_ACCESSIBILITY_DENIED) != faults.end();
    if (!no_accessibility) return {std::nullopt, RelayReadiness::Ok, std::nullopt, std::nullopt};
    return {DetailFor(6), RelayReadiness::Limited, std::nullopt, std::nullopt};
  }
  std::optional<int> smallest;
  for (auto fault : faults) {
    if (HelperStatusSnapshot::LeavesCapture(fault)) continue;
    const int f = static_cast<int>(fault);
    if (!smallest || f < *smallest) smallest = f;
  }
  return {smallest ? DetailFor(*smallest) : std::nullopt, RelayReadiness::Error, std::nullopt,
          std::nullopt};
}

bool RelayReadinessPacer::IsHold(const RelayReadinessReport& report) {
  return report.State == RelayReadiness::Updating || report.State == RelayReadiness::Blocked ||
         report == RelayReadinessReport::ClosedLocally();
}

RelayReadinessPacer::HelperReading RelayReadinessPacer::HelperState(
    const HelperStatusSnapshot& helper, Duration now) {
  HelperReading r;
  if (connection_ != helper.Connection) {
    connection_ = helper.Connection;
    connection_since_ = now;
  }
  if (helper.Connected && helper.HealthReported) {
    if (now >= connection_since_ + kSettle) {
      r.Report = From(helper);
      waiting_since_.reset();
      return r;
    }
    r.Pending = true;
    r.LookAt = connection_since_ + kSettle;
  }
  if (!waiting_since_) waiting_since_ = now;
  if (now < *waiting_since_ + kSettle) {
    r.LookAt = Earliest(r.Pending, r.LookAt, *waiting_since_ + kSettle);
    r.Pending = true;
    return r;
  }
  r.Report = RelayReadinessReport::Unknown();
  return r;
}

RelayReadinessPacer::Decision RelayReadinessPacer::Sent(const RelayReadinessReport& report,
                                                        Duration now, bool pending, Duration look) {
  last_sent_ = report;
  sent_at_ = now;
  if (report.State != RelayReadiness::Blocked) last_blocked_end_.reset();
  return {report, pending, look};
}

RelayReadinessPacer::Decision RelayReadinessPacer::Next(const HelperStatusSnapshot* helper,
                                                        Duration now,
                                                        const RelayReadinessInputs& inputs) {
  if (!helper) throw host::interop::ArgumentException("helper");
  const HelperReading h = HelperState(*helper, now);

  auto hold = [&](const RelayReadinessReport& report) -> Decision {
    if (last_sent_ == report) return {std::nullopt, h.Pending, h.LookAt};
    return Sent(report, now, h.Pending, h.LookAt);
  };
  if (inputs.Updating) return hold(RelayReadinessReport::Updating(inputs.Version));
  if (inputs.Closed) return hold(RelayReadinessReport::ClosedLocally());
  if (inputs.StopBlocked && inputs.Remaining > Duration::zero()) {
    const Duration end = now + inputs.Remaining;
    Duration look = std::min(Earliest(h.Pending, h.LookAt, end), now + Duration(kPace));
    if (last_sent_ && last_sent_->State == RelayReadiness::Blocked && last_blocked_end_) {
      const Duration moved =
          end > *last_blocked_end_ ? end - *last_blocked_end_ : *last_blocked_end_ - end;
      if (moved < kBlockMoved) return {std::nullopt, true, look};
      if (now < sent_at_ + kPace) return {std::nullopt, true, std::min(look, sent_at_ + kPace)};
    }
    Decision d = Sent(RelayReadinessReport::Blocked(inputs.Remaining), now, true, look);
    last_blocked_end_ = end;
    return d;
  }
  if (h.Report) {
    if (last_sent_ == *h.Report) return {std::nullopt, h.Pending, h.LookAt};
    if (last_sent_ && !IsHold(*last_sent_) && now < sent_at_ + kPace) {
      return {std::nullopt, true, Earliest(h.Pending, h.LookAt, sent_at_ + kPace)};
    }
    return Sent(*h.Report, now, h.Pending, h.LookAt);
  }
  return {std::nullopt, h.Pending, h.LookAt};
}

}  // namespace trd::daemon::remote
