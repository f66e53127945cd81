// The audit sources: a session's audit and the console-view sink of agent messages.
#include "daemon/support/session_audit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/test_support.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::support {
namespace {

using host::interop::ArgumentException;
using testing::RecordingAuditTrail;

TEST(SessionAuditTest, RecordsWhatTheSessionDoes) {
  auto trail = std::make_shared<RecordingAuditTrail>();
  SessionAudit audit(trail, "s1", "v1", AllowedOperations::View);
  EXPECT_TRUE(audit.Bound("ACC"));
  EXPECT_TRUE(audit.CtrlAltDel(CtrlAltDelOutcome::Shown));
  // Five characters, one of them two bytes in UTF-8.
  EXPECT_TRUE(audit.ClipboardToViewer("h\xC3\xA9llo"));
  EXPECT_TRUE(audit.ClipboardFromViewer("ab\xFF", ClipboardOutcome::NotAllowed));
  EXPECT_TRUE(audit.ClipboardFromViewerTooLarge(300000));
  trail->SetAccepting(false);
  EXPECT_FALSE(audit.CtrlAltDel(CtrlAltDelOutcome::Busy));
  EXPECT_FALSE(SessionAudit::Declined(trail, "s2", "v2", SessionDecline::Busy));
  const std::vector<AuditEvent> expected = {
      SessionStarted{"s1", "v1", AllowedOperations::View},
      SessionBound{"s1", "ACC"},
      CtrlAltDelPressed{"s1", CtrlAltDelOutcome::Shown},
      ClipboardCrossed{"s1", ClipboardDirection::ToViewer, 6, ClipboardOutcome::Sent},
      // A byte that isn't UTF-8 counts as the replacement character's three.
      ClipboardCrossed{"s1", ClipboardDirection::FromViewer, 5, ClipboardOutcome::NotAllowed},
      ClipboardCrossed{"s1", ClipboardDirection::FromViewer, 300000, ClipboardOutcome::TooLarge},
      CtrlAltDelPressed{"s1", CtrlAltDelOutcome::Busy},
      SessionDeclined{"s2", "v2", SessionDecline::Busy},
  };
  EXPECT_EQ(trail->Events(), expected);
}

TEST(SessionAuditTest, RefusesMissingArgumentsAndRecordsNothing) {
  auto trail = std::make_shared<RecordingAuditTrail>();
  EXPECT_THROW(SessionAudit(nullptr, "s", "v", AllowedOperations::View), ArgumentException);
  EXPECT_THROW(SessionAudit(trail, "", "v", AllowedOperations::View), ArgumentException);
  EXPECT_THROW(SessionAudit(trail, "s", "", AllowedOperations::View), ArgumentException);
  EXPECT_TRUE(trail->Events().empty());
  SessionAudit audit(trail, "s", "v", AllowedOperations::View);
  EXPECT_THROW(audit.Bound(""), ArgumentException);
  EXPECT_THROW(audit.ClipboardFromViewerTooLarge(-1), ArgumentException);
}

TEST(SessionAuditTest, EndedRecordsOnceFromAnyNumberOfThreads) {
  auto trail = std::make_shared<RecordingAuditTrail>();
  SessionAudit audit(trail, "s1", "v1", AllowedOperations::View);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      audit.Ended(i % 2 ? SessionEndReason::ViewerLeft : SessionEndReason::LocalStop);
    });
  }
  for (auto& t : threads) t.join();
  audit.Ended(SessionEndReason::TimedOut);
  const auto events = trail->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SessionEnded>(events[1]));
}

TEST(ConsoleViewAuditTest, RecordsDesktopChangesOnlyWhileSessionsAreRegistered) {
  base::testing::IoThreads io(1);
  auto sessions = std::make_shared<remote::ActiveSessions>(std::make_shared<host::ManualClock>());
  auto trail = std::make_shared<RecordingAuditTrail>();
  ConsoleViewAudit sink(sessions, trail);
  const supervision::ConsoleView view{pb::INPUT_DESKTOP_DEFAULT,
                                      remote::ConsoleOwner::SignedIn("ACC")};
  auto send = [&](const pb::HelperToService& message) {
    io.Run([&]() { return sink.OnHelperMessageAsync(message, view); });
  };
  pb::HelperToService changed;
  changed.mutable_desktop_changed()->set_desktop(pb::INPUT_DESKTOP_DEFAULT);
  send(changed);
  EXPECT_TRUE(trail->Events().empty());

  auto registration = sessions->Register(
      "viewer", AllowedOperations::View, [](sessions::SessionEndReason) {}, false, std::nullopt);
  send(changed);
  changed.mutable_desktop_changed()->set_screen_locked(true);
  send(changed);
  pb::HelperToService stopped;
  stopped.mutable_user_stopped_sharing();
  send(stopped);
  const std::vector<AuditEvent> expected = {
      ConsoleViewChanged{pb::INPUT_DESKTOP_DEFAULT, remote::ConsoleOwnerKind::SignedIn, {}},
      ConsoleViewChanged{pb::INPUT_DESKTOP_DEFAULT, remote::ConsoleOwnerKind::SignedIn, true},
  };
  EXPECT_EQ(trail->Events(), expected);
}

}  // namespace
}  // namespace trd::daemon::support
