// The top-level values of an XML property list (an app bundle's Info.plist), read with libxml2:
// no network, no external DTD or entity loaded, at most `kMaxBytes` of document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trd::platform::packages {

struct PropertyList {
  static constexpr size_t kMaxBytes = 1 << 20;

  // The raw text of the top-level dictionary's value for `key`: a string's text, an
  // integer's or real's digits, "true" or "false". None when the document isn't a property
  // list, the key is missing, or its value is an array, dictionary or data.
  static std::optional<std::string> RawValue(std::string_view document, std::string_view key);
  // The strings of the top-level dictionary's array for `key`, in order. None when the
  // document isn't a property list, the key is missing, or its value isn't an array of strings
  // only.
  static std::optional<std::vector<std::string>> StringArray(std::string_view document,
                                                             std::string_view key);
};

}  // namespace trd::platform::packages
