// The exact bytes of audit records: every event kind with its members, the escaping rule,
// the 256-unit cut, names of values without a member, and times with their offsets.
#include "daemon/support/audit_event_format.h"

#include <gtest/gtest.h>

namespace trd::daemon::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-07-01T08:00:00Z
const UtcTime kT = sys_days(year(2026) / July / 1) + 8h;
const AuditTime kAt{kT, 2h};
const std::string kHead =
    R"({"sequence":7,"time":"2026-07-01T08:00:00.0000000Z","utcOffsetMinutes":120,"type":)";

TEST(AuditEventFormatTest, EveryEventKindWithItsMembers) {
  const host::AgentVersion v(1, 2, 3, 4);
  const UtcTime later = kT + 5min + 123456700ns;
  struct Case {
    AuditEvent event;
    std::string json;  // after the head
  };
  const Case cases[] = {
      {AgentStarted{v}, R"("agentStarted","version":"1.2.3.4"})"},
      {SessionStarted{"s1", "v1", AllowedOperations::View | AllowedOperations::Clipboard},
       R"("sessionStarted","sessionId":"s1","viewerId":"v1","operations":["view","clipboard"]})"},
      {SessionStarted{"s1", "v1", AllowedOperations::None},
       R"("sessionStarted","sessionId":"s1","viewerId":"v1","operations":[]})"},
      {SessionDeclined{"s1", "v1", SessionDecline::AuditUnavailable},
       R"("sessionDeclined","sessionId":"s1","viewerId":"v1","reason":"auditUnavailable"})"},
      {SessionDeclined{"s1", "v1", static_cast<SessionDecline>(99)},
       R"("sessionDeclined","sessionId":"s1","viewerId":"v1","reason":"99"})"},
      {SessionBound{"s1", "ACC"}, R"("sessionBound","sessionId":"s1","accountSid":"ACC"})"},
      {SessionEnded{"s1", SessionEndReason::LocalStop},
       R"("sessionEnded","sessionId":"s1","reason":"localStop"})"},
      {ConsoleViewChanged{pb::INPUT_DESKTOP_SCREEN_SAVER, remote::ConsoleOwnerKind::SignedIn, true},
       R"("consoleViewChanged","desktop":"screenSaver","owner":"signedIn","screenLocked":true})"},
      {ConsoleViewChanged{pb::INPUT_DESKTOP_WINLOGON, remote::ConsoleOwnerKind::Nobody, false},
       R"("consoleViewChanged","desktop":"winlogon","owner":"nobody","screenLocked":false})"},
      {ConsoleViewChanged{pb::INPUT_DESKTOP_DEFAULT, remote::ConsoleOwnerKind::Unknown, {}},
       R"("consoleViewChanged","desktop":"default","owner":"unknown"})"},
      {CtrlAltDelPressed{"s1", CtrlAltDelOutcome::NoEffect},
       R"("ctrlAltDel","sessionId":"s1","outcome":"noEffect"})"},
      {ClipboardCrossed{"s1", ClipboardDirection::FromViewer, 12, ClipboardOutcome::TooLarge},
       R"("clipboard","sessionId":"s1","direction":"fromViewer","format":"text","bytes":12,"outcome":"tooLarge"})"},
      {LocalStopPressed{"ACC", 2, later},
       R"("localStop","accountSid":"ACC","sessionsEnded":2,"blockedUntil":"2026-07-01T08:05:00.1234567Z"})"},
      {LocalCloseChosen{"ACC", 0}, R"("localClose","accountSid":"ACC","sessionsEnded":0})"},
      {LocalReopenChosen{"ACC"}, R"("localReopen","accountSid":"ACC"})"},
      {LocalUninstallRequested{"ACC"}, R"("localUninstall","accountSid":"ACC"})"},
      {DeviceEnrolled{"ACC", "h", "s", true, "0a1b"},
       R"("deviceEnrolled","accountSid":"ACC","hostId":"h","siteId":"s","replaced":true,"accessKeyId":"0a1b"})"},
      {DeviceEnrolled{"ACC", {}, {}, false, {}},
       R"("deviceEnrolled","accountSid":"ACC","replaced":false})"},
      {AccessKeyChanged{"ACC", "0a1b"}, R"("accessKeyChanged","accountSid":"ACC","keyId":"0a1b"})"},
      {AccessKeyChanged{"ACC", {}}, R"("accessKeyChanged","accountSid":"ACC"})"},
      {DeviceRemoved{}, R"("deviceRemoved"})"},
      {UpdateFinished{pb::UPDATE_OUTCOME_ROLLED_BACK, v, later},
       R"("updateFinished","outcome":"rolledBack","version":"1.2.3.4","finishedAt":"2026-07-01T08:05:00.1234567Z"})"},
      {EventsDropped{3, kT},
       R"("eventsDropped","count":3,"since":"2026-07-01T08:00:00.0000000Z"})"},
      {EventsLimited{"ctrlAltDel", "s1", 1, kT},
       R"("eventsLimited","event":"ctrlAltDel","sessionId":"s1","count":1,"since":"2026-07-01T08:00:00.0000000Z"})"},
      {EventsLimited{"localStop", {}, 4, kT},
       R"("eventsLimited","event":"localStop","count":4,"since":"2026-07-01T08:00:00.0000000Z"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuditEventFormat::Write(7, kAt, c.event), kHead + c.json) << TypeName(c.event);
  }
}

TEST(AuditEventFormatTest, EscapesEverythingOutsidePrintableAsciiAndTheMarkupCharacters) {
  const std::string text =
      "a\"&'+<>`\\\b\f\n\r\t\x01\x7F"
      "\xC3\xA9"
      "\xF0\x9F\x98\x80"
      "z";
  std::string out;
  AuditEventFormat::AppendString(out, text);
  EXPECT_EQ(
      out,
      R"("a\u0022\u0026\u0027\u002B\u003C\u003E\u0060\\\b\f\n\r\t\u0001\u007F\u00E9\uD83D\uDE00z")");
  out.clear();
  AuditEventFormat::AppendString(out, "bad\xFF");
  EXPECT_EQ(out, R"("bad\uFFFD")");
}

TEST(AuditEventFormatTest, TextsAreCutTo256Units) {
  const std::string id(300, 'x');
  EXPECT_EQ(AuditEventFormat::Write(1, kAt, SessionEnded{id, SessionEndReason::ViewerLeft}),
            R"({"sequence":1,"time":"2026-07-01T08:00:00.0000000Z","utcOffsetMinutes":120,)"
            R"("type":"sessionEnded","sessionId":")" +
                std::string(256, 'x') + R"(","reason":"viewerLeft"})");
  // A character outside the basic plane is two units and is never split.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(AuditEventFormat::Text(std::string(255, 'x') + emoji), std::string(255, 'x'));
  EXPECT_EQ(AuditEventFormat::Text(std::string(254, 'x') + emoji + "y"),
            std::string(254, 'x') + emoji);
}

TEST(AuditEventFormatTest, TheLargestRecordIsWithinTheRecordBound) {
  // Every text at its cut, of characters that are escaped at six bytes a unit.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
  const std::string record = AuditEventFormat::Write(UINT64_MAX, AuditTime{kT, -14h},
                                                     DeviceEnrolled{text, text, text, true, text});
  EXPECT_GT(record.size(), 4 * 256 * 6u);
  EXPECT_LT(record.size(), AuditEventFormat::kMaxRecordBytes);
}

TEST(AuditEventFormatTest, NumbersAndOffsets) {
  const std::string max =
      AuditEventFormat::Write(18446744073709551615ull, {kT, -5h}, DeviceRemoved{});
  EXPECT_EQ(max, R"({"sequence":18446744073709551615,"time":"2026-07-01T08:00:00.0000000Z",)"
                 R"("utcOffsetMinutes":-300,"type":"deviceRemoved"})");
  // Offsets are whole minutes, cut toward zero.
  EXPECT_NE(
      AuditEventFormat::Write(1, {kT, -90s}, DeviceRemoved{}).find(R"("utcOffsetMinutes":-1,)"),
      std::string::npos);
  EXPECT_EQ(AuditEventFormat::Time(sys_days(year(1999) / December / 31) + 23h + 59min + 59s +
                                   999999999ns),
            "1999-12-31T23:59:59.9999999Z");
}

}  // namespace
}  // namespace trd::daemon::support
