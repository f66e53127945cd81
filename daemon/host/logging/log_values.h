// How values appear in the daemon's log messages: invariant numbers, "True"/"False",
// enumerations by member name, time spans as [d.]hh:mm:ss[.fffffff], times with ":O" in the
// round-trip form, absent values as "(null)", sequences joined by ", ".
//
// Enumerations of the IPC schema print by their schema names (see `SchemaValueName`).
// A type of another subsystem takes part by an overload found by argument-dependent lookup:
//   std::string_view LogName(MyEnum value);   // an enumeration's member name
//   std::string LogText(const MyType& value);  // any other value's text
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include "base/time_text.h"

namespace trd::daemon::host::logging {

// Appends a time span: "[d.]hh:mm:ss[.fffffff]" (days and fraction only when present).
using base::AppendTimeSpan;
// Appends a UTC time in the round-trip form "yyyy-MM-ddTHH:mm:ss.fffffff+00:00".
void AppendRoundTrip(std::string& out, std::chrono::system_clock::time_point time);
// An IPC schema value's log name: its schema name without the enumeration's prefix, in upper
// camel case ("INPUT_DESKTOP_WINLOGON" of `InputDesktop` gives "Winlogon").
std::string SchemaValueName(std::string_view value_name, std::string_view enum_name);

// Appends a number; format "F0" (or "Fn") gives n decimals, rounded half away from zero.
void AppendNumber(std::string& out, double value, std::string_view format);

namespace detail {
template <class T>
concept HasLogName = requires(const T& v) {
  { LogName(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasLogText = requires(const T& v) {
  { LogText(v) } -> std::convertible_to<std::string>;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
}  // namespace detail

template <class T>
void AppendLogValue(std::string& out, const T& value, std::string_view format = {}) {
  using V = std::remove_cvref_t<T>;
  if constexpr (detail::HasLogName<V>) {
    out += LogName(value);
  } else if constexpr (detail::HasLogText<V>) {
    out += LogText(value);
  } else if constexpr (std::is_same_v<V, bool>) {
    out += value ? "True" : "False";
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    out += "(null)";
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    out += value == nullptr ? "(null)" : value;
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<V, char>) {
    out += value;
  } else if constexpr (std::is_integral_v<V>) {
    out += std::to_string(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    AppendNumber(out, static_cast<double>(value), format);
  } else if constexpr (google::protobuf::is_proto_enum<V>::value) {
    const google::protobuf::EnumDescriptor* type = google::protobuf::GetEnumDescriptor<V>();
    const google::protobuf::EnumValueDescriptor* member =
        type->FindValueByNumber(static_cast<int>(value));
    if (member != nullptr) {
      out += SchemaValueName(member->name(), type->name());
    } else {
      out += std::to_string(static_cast<int>(value));
    }
  } else if constexpr (std::is_enum_v<V>) {
    out += std::to_string(static_cast<std::underlying_type_t<V>>(value));
  } else if constexpr (detail::IsOptional<V>::value) {
    if (value) {
      AppendLogValue(out, *value, format);
    } else {
      out += "(null)";
    }
  } else if constexpr (detail::IsDuration<V>::value) {
    AppendTimeSpan(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (detail::IsSysTime<V>::value) {
    AppendRoundTrip(out, std::chrono::time_point_cast<std::chrono::system_clock::duration>(value));
  } else if constexpr (std::ranges::range<V>) {
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      AppendLogValue(out, item, format);
    }
  } else {
    static_assert(sizeof(V) == 0, "no log text for this type: give it LogName or LogText");
  }
}

}  // namespace trd::daemon::host::logging
