// Decimal numbers in text.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace trd::base {

// The whole of `text` as a decimal number of type T. None for an empty text, a sign T can't
// hold, any other character (blanks too), or a value out of T's range.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace trd::base
