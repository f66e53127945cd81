#include "daemon/support/audit_event_format.h"

#include <cstdio>
#include <type_traits>

#include "daemon/host/logging/log_values.h"
#include "ipc/utf.h"

namespace trd::daemon::support {

namespace {

std::string SchemaName(std::string_view enum_name, std::string_view value_name, int number) {
  std::string member =
      value_name.empty() ? std::string() : host::logging::SchemaValueName(value_name, enum_name);
  return AuditEventFormat::Name(member, number);
}

template <class E>
std::string ProtoName(E value) {
  const google::protobuf::EnumDescriptor* type = google::protobuf::GetEnumDescriptor<E>();
  const google::protobuf::EnumValueDescriptor* member =
      type->FindValueByNumber(static_cast<int>(value));
  return SchemaName(type->name(), member ? std::string_view(member->name()) : std::string_view(),
                    static_cast<int>(value));
}

template <class E>
std::string EnumName(E value) {
  return AuditEventFormat::Name(MemberName(value), static_cast<int64_t>(value));
}

std::string_view OwnerMember(remote::ConsoleOwnerKind kind) {
  switch (kind) {
    case remote::ConsoleOwnerKind::Unknown:
      return "Unknown";
    case remote::ConsoleOwnerKind::Nobody:
      return "Nobody";
    case remote::ConsoleOwnerKind::SignedIn:
      return "SignedIn";
  }
  return {};
}

class Json {
 public:
  explicit Json(std::string& out) : out_(out) {}
  void Key(std::string_view name) {
    out_ += ',';
    AuditEventFormat::AppendString(out_, name);
    out_ += ':';
  }
  void Text(std::string_view name, std::string_view value) {
    Key(name);
    AuditEventFormat::AppendString(out_, AuditEventFormat::Text(value));
  }
  void OptionalText(std::string_view name, const std::optional<std::string>& value) {
    if (value) Text(name, *value);
  }
  // A string written whole (names, versions, times).
  void Raw(std::string_view name, std::string_view value) {
    Key(name);
    AuditEventFormat::AppendString(out_, value);
  }
  void Number(std::string_view name, int64_t value) {
    Key(name);
    out_ += std::to_string(value);
  }
  void Bool(std::string_view name, bool value) {
    Key(name);
    out_ += value ? "true" : "false";
  }
  void Time(std::string_view name, UtcTime value) { Raw(name, AuditEventFormat::Time(value)); }

  std::string& out_;
};

}  // namespace

std::string_view MemberName(ClipboardDirection value) {
  switch (value) {
    case ClipboardDirection::ToViewer:
      return "ToViewer";
    case ClipboardDirection::FromViewer:
      return "FromViewer";
  }
  return {};
}

std::string_view TypeName(const AuditEvent& event) {
  static constexpr std::string_view kNames[] = {
      "agentStarted",   "sessionStarted",     "sessionDeclined", "sessionBound",
      "sessionEnded",   "consoleViewChanged", "ctrlAltDel",      "clipboard",
      "localStop",      "localClose",         "localReopen",     "localUninstall",
      "deviceEnrolled", "accessKeyChanged",   "deviceRemoved",   "updateFinished",
      "eventsDropped",  "eventsLimited"};
  static_assert(std::size(kNames) == std::variant_size_v<AuditEvent>);
  return kNames[event.index()];
}

std::string AuditEventFormat::Time(UtcTime instant) {
  using namespace std::chrono;
  using Ticks = duration<int64_t, std::ratio<1, 10'000'000>>;
  const auto ticks = floor<Ticks>(instant.time_since_epoch());
  const auto day = floor<days>(ticks);
  const year_month_day date{sys_days(day)};
  const auto in_day = ticks - day;
  const auto h = floor<hours>(in_day);
  const auto m = floor<minutes>(in_day - h);
  const auto s = floor<seconds>(in_day - h - m);
  const auto fraction = (in_day - h - m - s).count();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%07lldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(h.count()), int(m.count()),
                int(s.count()), static_cast<long long>(fraction));
  return buf;
}

std::string_view AuditEventFormat::Text(std::string_view text) {
  return trd::ipc::CutToUtf16Units(text, kMaxTextUnits);
}

std::string AuditEventFormat::Name(std::string_view member, int64_t number) {
  if (member.empty()) return std::to_string(number);
  std::string name(member);
  if (name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

void AuditEventFormat::AppendString(std::string& out, std::string_view text) {
  trd::ipc::AppendConservativeJsonString(out, text);
}

std::string AuditEventFormat::Write(uint64_t sequence, const AuditTime& recorded,
                                    const AuditEvent& event) {
  std::string out;
  out.reserve(256);
  out += "{\"sequence\":";
  out += std::to_string(sequence);
  Json json(out);
  json.Time("time", recorded.Instant);
  json.Number("utcOffsetMinutes", recorded.Offset.count() / 60);
  json.Raw("type", TypeName(event));
  std::visit(
      [&json](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AgentStarted>) {
          json.Raw("version", e.Version.ToString());
        } else if constexpr (std::is_same_v<T, SessionStarted>) {
          json.Text("sessionId", e.SessionId);
          json.Text("viewerId", e.ViewerId);
          json.Key("operations");
          json.out_ += '[';
          bool first = true;
          for (std::string_view name : sessions::OperationWireNames(e.Operations)) {
            if (!first) json.out_ += ',';
            first = false;
            AuditEventFormat::AppendString(json.out_, name);
          }
          json.out_ += ']';
        } else if constexpr (std::is_same_v<T, SessionDeclined>) {
          json.Text("sessionId", e.SessionId);
          json.Text("viewerId", e.ViewerId);
          json.Raw("reason", EnumName(e.Reason));
        } else if constexpr (std::is_same_v<T, SessionBound>) {
          json.Text("sessionId", e.SessionId);
          json.Text("accountSid", e.AccountSid);
        } else if constexpr (std::is_same_v<T, SessionEnded>) {
          json.Text("sessionId", e.SessionId);
          json.Raw("reason", EnumName(e.Reason));
        } else if constexpr (std::is_same_v<T, ConsoleViewChanged>) {
          json.Raw("desktop", ProtoName(e.Desktop));
          json.Raw("owner", AuditEventFormat::Name(OwnerMember(e.Owner), int64_t(e.Owner)));
          if (e.ScreenLocked) json.Bool("screenLocked", *e.ScreenLocked);
        } else if constexpr (std::is_same_v<T, CtrlAltDelPressed>) {
          json.Text("sessionId", e.SessionId);
          json.Raw("outcome", EnumName(e.Outcome));
        } else if constexpr (std::is_same_v<T, ClipboardCrossed>) {
          json.Text("sessionId", e.SessionId);
          json.Raw("direction", EnumName(e.Direction));
          json.Raw("format", "text");
          json.Number("bytes", e.Bytes);
          json.Raw("outcome", EnumName(e.Outcome));
        } else if constexpr (std::is_same_v<T, LocalStopPressed>) {
          json.Text("accountSid", e.AccountSid);
          json.Number("sessionsEnded", e.SessionsEnded);
          json.Time("blockedUntil", e.BlockedUntil);
        } else if constexpr (std::is_same_v<T, LocalCloseChosen>) {
          json.Text("accountSid", e.AccountSid);
          json.Number("sessionsEnded", e.SessionsEnded);
        } else if constexpr (std::is_same_v<T, LocalReopenChosen> ||
                             std::is_same_v<T, LocalUninstallRequested>) {
          json.Text("accountSid", e.AccountSid);
        } else if constexpr (std::is_same_v<T, DeviceEnrolled>) {
          json.Text("accountSid", e.AccountSid);
          json.OptionalText("hostId", e.HostId);
          json.OptionalText("siteId", e.SiteId);
          json.Bool("replaced", e.Replaced);
          json.OptionalText("accessKeyId", e.AccessKeyId);
        } else if constexpr (std::is_same_v<T, AccessKeyChanged>) {
          json.Text("accountSid", e.AccountSid);
          json.OptionalText("keyId", e.KeyId);
        } else if constexpr (std::is_same_v<T, DeviceRemoved>) {
        } else if constexpr (std::is_same_v<T, UpdateFinished>) {
          json.Raw("outcome", ProtoName(e.Outcome));
          json.Raw("version", e.Version.ToString());
          json.Time("finishedAt", e.FinishedAt);
        } else if constexpr (std::is_same_v<T, EventsDropped>) {
          json.Number("count", e.Count);
          json.Time("since", e.Since);
        } else if constexpr (std::is_same_v<T, EventsLimited>) {
          json.Text("event", e.Event);
          json.OptionalText("sessionId", e.SessionId);
          json.Number("count", e.Count);
          json.Time("since", e.Since);
        }
      },
      event);
  out += '}';
  return out;
}

}  // namespace trd::daemon::support
