#include "daemon/support/support_summary.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "daemon/host/agent_version.h"

namespace trd::daemon::support {

namespace {

constexpr size_t kLabelWidth = 17;

std::optional<uint32_t> PlainUnsigned(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

void SupportSummary::Line(std::string& builder, std::string_view label, std::string_view value) {
  const size_t start = builder.size();
  builder += label;
  builder += ':';
  while (builder.size() - start < kLabelWidth) builder += ' ';
  builder += value.empty() ? std::string_view("unknown") : value;
  builder += '\n';
}

std::string SupportSummary::TimeZoneText(std::string_view zone, std::chrono::seconds offset) {
  const bool negative = offset.count() < 0;
  const int64_t minutes = std::llabs(offset.count()) / 60;
  char text[32];
  std::snprintf(text, sizeof text, " (UTC%c%02lld:%02lld)", negative ? '-' : '+',
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  return std::string(zone) + text;
}

std::string SupportSummary::UptimeText(std::chrono::seconds uptime) {
  const int64_t total = uptime.count() < 0 ? 0 : uptime.count();
  char text[48];
  std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld",
                static_cast<long long>(total / 86400), static_cast<long long>(total / 3600 % 24),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return text;
}

std::string UtcSecondText(UtcTime time, bool basic) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  char text[32];
  std::snprintf(text, sizeof text,
                basic ? "%04d%02u%02uT%02lld%02lld%02lldZ" : "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                int(date.year()), unsigned(date.month()), unsigned(date.day()),
                static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

std::string MacSupportSummary::Format() const {
  std::string text;
  SupportSummary::Line(text, "Collected", UtcSecondText(Collected, /*basic=*/false));
  SupportSummary::Line(text, "Agent version", AgentVersion);
  SupportSummary::Line(text, "macOS", ProductVersion);
  SupportSummary::Line(text, "Build", Build);
  SupportSummary::Line(text, "Model", Model);
  SupportSummary::Line(text, "Architecture", Architecture);
  SupportSummary::Line(text, "Agent built for", AgentArchitecture);
  SupportSummary::Line(text, "Time zone", SupportSummary::TimeZoneText(TimeZone, UtcOffset));
  SupportSummary::Line(text, "Uptime", SupportSummary::UptimeText(Uptime));
  return text;
}

namespace SupportSystem {

std::string_view BuildArchitecture() {
#if defined(__aarch64__)
  return "Arm64";
#elif defined(__x86_64__)
  return "X64";
#else
#error "a build for a processor the support summary can't name"
#endif
}

MacSupportSummary Summary(UtcTime collected, const platform::sysctl::SysctlSources& sources) {
  MacSupportSummary summary;
  summary.Collected = collected;
  summary.AgentVersion = host::AgentVersion::Of().ToString();
  summary.ProductVersion = SupportInterop::SysctlText("kern.osproductversion", sources);
  summary.Build = SupportInterop::SysctlText("kern.osversion", sources);
  summary.Model = SupportInterop::SysctlText("hw.model", sources);
  // The daemon runs natively on the machine it was built for.
  summary.Architecture = std::string(BuildArchitecture());
  summary.AgentArchitecture = std::string(BuildArchitecture());

  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (zone) {
    icu::UnicodeString id;
    zone->getID(id);
    id.toUTF8String(summary.TimeZone);
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    const UDate at = static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(collected.time_since_epoch())
            .count());
    zone->getOffset(at, false, raw, dst, status);
    if (U_SUCCESS(status)) summary.UtcOffset = std::chrono::seconds((raw + dst) / 1000);
  }

  if (std::optional<UtcTime> boot = SupportInterop::BootTime(sources); boot && *boot <= collected) {
    summary.Uptime = std::chrono::floor<std::chrono::seconds>(collected - *boot);
  }
  return summary;
}

std::optional<SupportInvoker> Invoker(const Environment& environment,
                                      const PasswordLookup& lookup) {
  const Environment read = environment ? environment : [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<uint32_t> user = PlainUnsigned(read("SUDO_UID"));
  if (!user) return std::nullopt;
  const std::optional<uint32_t> group = PlainUnsigned(read("SUDO_GID"));
  if (!group || *user == 0) return std::nullopt;
  const std::optional<PasswordEntry> entry =
      lookup ? lookup(*user) : SupportInterop::GetPasswordEntry(*user);
  if (!entry || entry->Home.empty()) return std::nullopt;
  return SupportInvoker{*user, *group, entry->Home};
}

}  // namespace SupportSystem

}  // namespace trd::daemon::support
