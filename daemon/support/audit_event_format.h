// The exact JSON of an audit record: one object, no white space between tokens, ASCII only.
//
//   {"sequence":7,"time":"2026-07-01T08:00:00.0000000Z","utcOffsetMinutes":120,
//    "type":"sessionEnded","sessionId":"...","reason":"localStop"}
//
// Texts are cut to 256 UTF-16 code units; every character outside printable ASCII, and
// " & ' + < > `, is written as \uXXXX (upper-case hexadecimal), except the short forms
// \\ \b \f \n \r \t. Enumeration values are written by member name with the first letter in
// lower case, or as their number when they have no name. Optional members are left out when
// absent; nothing is written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/support/audit_event.h"

namespace trd::daemon::support {

struct AuditEventFormat {
  static constexpr size_t kMaxTextUnits = 256;
  // Above the size of any record written here: an event holds at most four texts, each at most
  // 256 units of at most six bytes (\uXXXX), beside names and numbers of a few hundred bytes.
  static constexpr size_t kMaxRecordBytes = 16 * 1024;

  // The record's bytes for record number `sequence`, recorded at `recorded`.
  static std::string Write(uint64_t sequence, const AuditTime& recorded, const AuditEvent& event);
  // The instant in UTC with seven fraction digits: 2026-07-01T08:00:00.0000000Z.
  static std::string Time(UtcTime instant);
  // The text cut to its first 256 UTF-16 code units (never inside a surrogate pair); bytes
  // that aren't UTF-8 count as one unit each.
  static std::string_view Text(std::string_view text);
  // The JSON name of an enumeration member: its name with the first letter lower-cased, or
  // the number in decimal when `member` is empty (no such member).
  static std::string Name(std::string_view member, int64_t number);

  // Appends `text` as a JSON string (quotes included) under the escaping rule.
  static void AppendString(std::string& out, std::string_view text);
};

}  // namespace trd::daemon::support
