#include "agent/shared/hid_reports.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/shared/key_tables.h"

namespace trd::agent::shared {
namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

TEST(HidDescriptorsTest, DescriptorsAreByteExact) {
  EXPECT_EQ(
      Hex(HidDescriptors::keyboard),
      "05 01 09 06 A1 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01 95 05 "
      "75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 25 65 05 07 19 00 29 65 "
      "81 00 C0");
  EXPECT_EQ(
      Hex(HidDescriptors::absolutePointer),
      "05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02 95 01 75 05 "
      "81 03 05 01 09 30 09 31 16 00 00 26 FF 7F 75 10 95 02 81 02 09 38 15 81 25 7F 75 08 95 01 "
      "81 06 C0 C0");
  // The key array's logical maximum is the constant the reports test against.
  EXPECT_EQ(HidDescriptors::keyboard[53], HidDescriptors::maxKeyUsage);
}

// A step of a keyboard scenario: press (true) or release (false) of a usage,
// the expected result and the report bytes afterwards.
struct KeyStep {
  bool press;
  std::uint8_t usage;
  bool changed;
  const char* bytes;
};

TEST(HidKeyboardReportTest, ReportsKeysAndModifiers) {
  struct Scenario {
    const char* name;
    std::vector<KeyStep> steps;
  };
  const Scenario scenarios[] = {
      {"left shift sets bit 1",
       {{true, 0xE1, true, "02 00 00 00 00 00 00 00"},
        {true, 0xE1, false, "02 00 00 00 00 00 00 00"},
        {true, 0xE7, true, "82 00 00 00 00 00 00 00"},
        {false, 0xE1, true, "80 00 00 00 00 00 00 00"},
        {false, 0xE1, false, "80 00 00 00 00 00 00 00"}}},
      {"keys fill slots in press order",
       {{true, 0x04, true, "00 00 04 00 00 00 00 00"},
        {true, 0x05, true, "00 00 04 05 00 00 00 00"},
        {true, 0x04, false, "00 00 04 05 00 00 00 00"},
        {false, 0x04, true, "00 00 05 00 00 00 00 00"},
        {false, 0x04, false, "00 00 05 00 00 00 00 00"}}},
      {"usages above 101 are not reported",
       {{true, 0x68, false, "00 00 00 00 00 00 00 00"},
        {true, 0x65, true, "00 00 65 00 00 00 00 00"}}},
      {"a seventh key waits for a free slot",
       {{true, 0x04, true, "00 00 04 00 00 00 00 00"},
        {true, 0x05, true, "00 00 04 05 00 00 00 00"},
        {true, 0x06, true, "00 00 04 05 06 00 00 00"},
        {true, 0x07, true, "00 00 04 05 06 07 00 00"},
        {true, 0x08, true, "00 00 04 05 06 07 08 00"},
        {true, 0x09, true, "00 00 04 05 06 07 08 09"},
        {true, 0x0A, false, "00 00 04 05 06 07 08 09"},
        {true, 0xE0, true, "01 00 04 05 06 07 08 09"},
        {false, 0x06, true, "01 00 04 05 07 08 09 00"},
        {true, 0x0A, true, "01 00 04 05 07 08 09 0A"}}},
  };
  for (const Scenario& scenario : scenarios) {
    HidKeyboardReport report;
    EXPECT_TRUE(report.isEmpty());
    int step_number = 0;
    for (const KeyStep& step : scenario.steps) {
      SCOPED_TRACE(::testing::Message() << scenario.name << ", step " << step_number++);
      const HidKeyboardReport before = report;
      const bool changed = step.press ? report.press(step.usage) : report.release(step.usage);
      EXPECT_EQ(changed, step.changed);
      if (!changed) {
        EXPECT_EQ(report, before);
      }
      EXPECT_EQ(Hex(report.bytes()), step.bytes);
      EXPECT_EQ(report.isHeld(step.usage), step.press && (changed || before.isHeld(step.usage)));
    }
  }
}

TEST(HidKeyboardReportTest, ReleaseAll) {
  HidKeyboardReport report;
  EXPECT_FALSE(report.releaseAll());
  report.press(0xE2);
  EXPECT_TRUE(report.releaseAll());
  EXPECT_TRUE(report.isEmpty());
  report.press(*HidKeyTable::usage(ScanCodes::enter));
  EXPECT_FALSE(report.isEmpty());
  EXPECT_TRUE(report.releaseAll());
  EXPECT_EQ(report, HidKeyboardReport());
}

TEST(HidPointerReportTest, ScalesPositionsAndReportsButtons) {
  struct Case {
    std::uint32_t x, y;
    std::uint16_t report_x, report_y;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 2, 0, 1},
      {65534, 65535, 32767, 32767},
      {70000, 0, 32767, 0},
      {32768, 32767, 16384, 16383},
  };
  for (const Case& c : cases) {
    HidPointerReport report;
    report.move(c.x, c.y);
    EXPECT_EQ(report.x(), c.report_x) << c.x;
    EXPECT_EQ(report.y(), c.report_y) << c.y;
  }

  HidPointerReport report;
  EXPECT_TRUE(report.isEmpty());
  EXPECT_FALSE(report.set(MouseButton::back, true));
  EXPECT_FALSE(report.set(MouseButton::forward, true));
  EXPECT_EQ(report.buttons(), 0);
  EXPECT_TRUE(report.set(MouseButton::left, true));
  EXPECT_FALSE(report.set(MouseButton::left, true));
  report.move(65535, 32768);
  EXPECT_EQ(Hex(report.bytes()), "01 FF 7F 00 40 00");
  EXPECT_TRUE(report.set(MouseButton::right, true));
  EXPECT_TRUE(report.set(MouseButton::middle, true));
  EXPECT_EQ(Hex(report.bytes()), "07 FF 7F 00 40 00");
  EXPECT_TRUE(report.set(MouseButton::right, false));
  EXPECT_FALSE(report.set(MouseButton::right, false));
  EXPECT_EQ(report.buttons(), 0x05);
  EXPECT_TRUE(report.releaseAll());
  EXPECT_FALSE(report.releaseAll());
  EXPECT_TRUE(report.isEmpty());
  // The position stays after releasing the buttons.
  EXPECT_EQ(Hex(report.bytes()), "00 FF 7F 00 40 00");
}

}  // namespace
}  // namespace trd::agent::shared
