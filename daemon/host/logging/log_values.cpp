#include "daemon/host/logging/log_values.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace trd::daemon::host::logging {

void AppendRoundTrip(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ticks = duration_cast<nanoseconds>(time.time_since_epoch()).count() / 100;
  int64_t secs = ticks / 10000000;
  int64_t fraction = ticks % 10000000;
  if (fraction < 0) {
    fraction += 10000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld+00:00",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(fraction));
  out += buffer;
}

std::string SchemaValueName(std::string_view value_name, std::string_view enum_name) {
  // The prefix is the enumeration's name in upper snake case, then "_".
  std::string prefix;
  for (size_t i = 0; i < enum_name.size(); ++i) {
    char c = enum_name[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c))) prefix += '_';
    prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  prefix += '_';
  if (value_name.starts_with(prefix)) value_name.remove_prefix(prefix.size());
  std::string name;
  bool upper = true;
  for (char c : value_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return name;
}

void AppendNumber(std::string& out, double value, std::string_view format) {
  char buffer[64];
  if (format.size() >= 1 && (format[0] == 'F' || format[0] == 'f')) {
    int decimals = 0;
    for (char c : format.substr(1)) {
      if (c < '0' || c > '9') break;
      decimals = decimals * 10 + (c - '0');
    }
    double scale = std::pow(10.0, decimals);
    double rounded = std::round(value * scale) / scale;  // half away from zero
    if (rounded == 0) rounded = 0;                       // no "-0"
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, rounded);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // The shortest text that reads back the same value.
    for (int precision = 1; precision <= 17; ++precision) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
      if (std::strtod(shorter, nullptr) == value) {
        std::snprintf(buffer, sizeof buffer, "%s", shorter);
        break;
      }
    }
  }
  out += buffer;
}

}  // namespace trd::daemon::host::logging
