// Admission of a request: the order of the declines, the view-only cut, the stage deadlines on
// a manual clock, the candidate cap, and the facts read from the registry and the agent status.
#include "daemon/remote/session_admission.h"

#include <gtest/gtest.h>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {
namespace {

using namespace std::chrono_literals;
using sessions::SessionDecline;
namespace pb = ::tovanremotedesktop::ipc::v1;

constexpr auto kAll = AllowedOperations::View | AllowedOperations::Control |
                      AllowedOperations::Clipboard | AllowedOperations::CtrlAltDel;

SessionReadiness Ready() {
  SessionReadiness r;
  r.HelperReady = r.CaptureWorks = r.AuditRecording = r.InputWorks = true;
  return r;
}

AdmitDecision Declined(SessionDecline reason,
                       std::optional<std::chrono::nanoseconds> retry = std::nullopt) {
  return AdmitDecision{true, reason, retry};
}

TEST(SessionNegotiationTest, DeclinesByTheFirstRuleThatApplies) {
  host::ManualClock clock;
  const UtcTime now = clock.UtcNow();
  struct Case {
    const char* name;
    AllowedOperations operations;
    void (*set)(SessionReadiness&, UtcTime);
    std::optional<AdmitDecision> declined;  // none: admitted
  };
  const Case cases[] = {
      {"ready", kAll, [](SessionReadiness&, UtcTime) {}, std::nullopt},
      {"control without view, all else ready", AllowedOperations::Control,
       [](SessionReadiness&, UtcTime) {}, Declined(SessionDecline::NoView)},
      {"no view beats every block", AllowedOperations::Control,
       [](SessionReadiness& r, UtcTime t) {
         r.Closed = r.UpdateHeld = true;
         r.StopBlockedUntil = t + 90s;
       },
       Declined(SessionDecline::NoView)},
      {"close and stop: closed, no retry", kAll,
       [](SessionReadiness& r, UtcTime t) {
         r.Closed = true;
         r.StopBlockedUntil = t + 90s;
       },
       Declined(SessionDecline::LocallyClosed)},
      {"stop block 90 s ahead", kAll,
       [](SessionReadiness& r, UtcTime t) {
         r.StopBlockedUntil = t + 90s;
         r.UpdateHeld = true;
       },
       Declined(SessionDecline::LocallyStopped, 90s)},
      {"stop block ending now", kAll,
       [](SessionReadiness& r, UtcTime t) { r.StopBlockedUntil = t; }, std::nullopt},
      {"update hold and no agent", kAll,
       [](SessionReadiness& r, UtcTime) {
         r.UpdateHeld = true;
         r.HelperReady = false;
       },
       Declined(SessionDecline::Updating)},
      {"access key shown before the audit", kAll,
       [](SessionReadiness& r, UtcTime) {
         r.AccessKeyShown = true;
         r.AuditRecording = false;
       },
       Declined(SessionDecline::AccessKeyShown)},
      {"audit not recording before the agent", kAll,
       [](SessionReadiness& r, UtcTime) {
         r.AuditRecording = false;
         r.HelperReady = false;
       },
       Declined(SessionDecline::AuditUnavailable)},
      {"no agent before capture", kAll,
       [](SessionReadiness& r, UtcTime) {
         r.HelperReady = false;
         r.CaptureWorks = false;
       },
       Declined(SessionDecline::HelperNotRunning)},
      {"capture not working", kAll, [](SessionReadiness& r, UtcTime) { r.CaptureWorks = false; },
       Declined(SessionDecline::CaptureNotWorking)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionNegotiation n("s1", c.operations, clock.MonotonicNow());
    SessionReadiness r = Ready();
    c.set(r, now);
    const AdmitDecision d = n.Admit(r, now, clock.MonotonicNow());
    EXPECT_EQ(d, c.declined.value_or(AdmitDecision{}));
    if (c.declined) {
      EXPECT_EQ(n.State(), NegotiationState::Ended);
      EXPECT_EQ(n.EndReason(), SessionEndReason::Declined);
    } else {
      EXPECT_EQ(n.State(), NegotiationState::Admitted);
    }
  }
}

TEST(SessionNegotiationTest, InputThatCantWorkCutsControlToViewOnly) {
  host::ManualClock clock;
  SessionReadiness r = Ready();
  r.InputWorks = false;
  SessionNegotiation cut("s1", kAll, clock.MonotonicNow());
  EXPECT_FALSE(cut.Admit(r, clock.UtcNow(), clock.MonotonicNow()).Declined);
  EXPECT_EQ(cut.Operations(), AllowedOperations::View);
  EXPECT_TRUE(cut.ViewOnly());

  // Without Control nothing is cut: the clipboard flag stays, and it isn't view only.
  const auto view_clipboard = AllowedOperations::View | AllowedOperations::Clipboard;
  SessionNegotiation kept("s2", view_clipboard, clock.MonotonicNow());
  kept.Admit(r, clock.UtcNow(), clock.MonotonicNow());
  EXPECT_EQ(kept.Operations(), view_clipboard);
  EXPECT_FALSE(kept.ViewOnly());
}

TEST(SessionNegotiationTest, EachStageHasItsOwnDeadline) {
  host::ManualClock clock;
  auto mono = [&] { return clock.MonotonicNow(); };
  // Requested: times out exactly at 30 s, not before.
  {
    SessionNegotiation n("s", kAll, mono());
    clock.Advance(30s - 1ns);
    EXPECT_EQ(n.Tick(mono()), std::nullopt);
    clock.Advance(1ns);
    EXPECT_EQ(n.Tick(mono()), SessionEndReason::TimedOut);
    EXPECT_EQ(n.EndReason(), SessionEndReason::TimedOut);
    EXPECT_EQ(n.Tick(mono()), std::nullopt);  // ended: once
  }
  // Admitted and negotiating each start a new 30 s; connected has none.
  {
    SessionNegotiation n("s", kAll, mono());
    clock.Advance(20s);
    n.Admit(Ready(), clock.UtcNow(), mono());
    clock.Advance(29s);
    EXPECT_EQ(n.Tick(mono()), std::nullopt);
    EXPECT_TRUE(n.BeginNegotiation(mono()));
    clock.Advance(29s);
    EXPECT_EQ(n.Tick(mono()), std::nullopt);
    EXPECT_TRUE(n.OnConnected());
    clock.Advance(1h);
    EXPECT_EQ(n.Tick(mono()), std::nullopt);
    EXPECT_EQ(n.State(), NegotiationState::Connected);
  }
  // The stage runs on the monotonic clock: a step of the wall clock changes nothing.
  {
    SessionNegotiation n("s", kAll, mono());
    clock.SetUtc(clock.UtcNow() + 24h);
    EXPECT_EQ(n.Tick(mono()), std::nullopt);
  }
}

TEST(SessionNegotiationTest, StepsOutOfOrderChangeNothing) {
  host::ManualClock clock;
  SessionNegotiation n("s", kAll, clock.MonotonicNow());
  EXPECT_FALSE(n.BeginNegotiation(clock.MonotonicNow()));
  EXPECT_FALSE(n.OnRemoteCandidate());  // before negotiating
  EXPECT_FALSE(n.OnConnected());
  n.Admit(Ready(), clock.UtcNow(), clock.MonotonicNow());
  EXPECT_THROW(n.Admit(Ready(), clock.UtcNow(), clock.MonotonicNow()),
               host::interop::InvalidOperationException);
  EXPECT_FALSE(n.OnRemoteCandidate());
  ASSERT_TRUE(n.BeginNegotiation(clock.MonotonicNow()));
  EXPECT_FALSE(n.BeginNegotiation(clock.MonotonicNow()));
  for (int i = 0; i < SessionNegotiation::kCandidateLimit; ++i) EXPECT_TRUE(n.OnRemoteCandidate());
  EXPECT_FALSE(n.OnRemoteCandidate());  // the 65th
  EXPECT_EQ(n.RemoteCandidates(), 64);
  ASSERT_TRUE(n.OnConnected());
  EXPECT_FALSE(n.OnRemoteCandidate());
  EXPECT_TRUE(n.End(SessionEndReason::ViewerLeft));
  EXPECT_FALSE(n.End(SessionEndReason::LocalStop));
  EXPECT_EQ(n.EndReason(), SessionEndReason::ViewerLeft);
  EXPECT_THROW(SessionNegotiation("", kAll, clock.MonotonicNow()),
               host::interop::ArgumentException);
}

TEST(SessionReadinessTest, ReadsTheRegistryAndTheAgentStatus) {
  auto clock = std::make_shared<host::ManualClock>();
  auto active = std::make_shared<ActiveSessions>(clock);
  supervision::HelperStatusSnapshot helper;
  helper.Connected = true;
  helper.Faults = std::make_shared<std::vector<pb::HelperFault>>(
      std::vector{pb::HELPER_FAULT_ACCESSIBILITY_DENIED});

  SessionReadiness r = SessionReadiness::For(helper, true, active, true);
  EXPECT_TRUE(r.HelperReady);
  EXPECT_TRUE(r.CaptureWorks);  // accessibility leaves capture working
  EXPECT_FALSE(r.InputWorks);
  EXPECT_TRUE(r.AuditRecording);
  EXPECT_FALSE(r.UpdateHeld || r.Closed || r.AccessKeyShown || r.StopBlockedUntil);

  // A connected status without an attached link isn't ready; blocks and holds are read.
  active->Stop(nullptr);
  auto update = active->TryHoldForUpdate();
  auto key = active->HoldForAccessKey();
  r = SessionReadiness::For(helper, false, active, false);
  EXPECT_FALSE(r.HelperReady);
  EXPECT_EQ(r.StopBlockedUntil, clock->UtcNow() + ActiveSessions::kStopBlock);
  EXPECT_TRUE(r.AccessKeyShown);
  EXPECT_THROW(SessionReadiness::For(helper, true, nullptr, true),
               host::interop::ArgumentException);
}

TEST(ViewerSessionRequestTest, TextNamesNeitherTheViewerNorItsAddress) {
  const ViewerSessionRequest request{"s-1", AllowedOperations::View | AllowedOperations::Control,
                                     "v-9", "Ada", "192.0.2.1"};
  EXPECT_EQ(LogText(request),
            "ViewerSessionRequest { SessionId = s-1, Operations = View, Control, ViewerId = v-9 }");
  EXPECT_EQ(LogText(AllowedOperations::None), "None");
}

}  // namespace
}  // namespace trd::daemon::remote
