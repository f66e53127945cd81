// The judgment of an installer package's signature from what the package utility's signature
// check and the system's assessment printed: the signer's team id and the `SignatureStatus`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/update/installer_trust.h"
#include "daemon/update/system_tool.h"

namespace trd::daemon::update {

struct PkgSignature {
  // The value after `key` on the one line that starts with it (the signature check's lines
  // trimmed of white space first, the assessment's only of a final carriage return); none for
  // no such line or several.
  static std::optional<std::string> Value(std::string_view text, std::string_view key, bool trim);
  // The first certificate of the chain: the text after "1. " on the line after
  // "Certificate Chain:".
  static std::optional<std::string> Leaf(std::string_view pkgutil_text);
  // The team id of a "Developer ID Installer: Name (TEAMID)" leaf: ten ASCII digits or
  // upper-case letters.
  static std::optional<std::string> TeamId(const std::optional<std::string>& leaf);
  // The signer (team id or none) and the status, from the signature check's and the
  // assessment's outputs.
  static std::pair<std::optional<std::string>, SignatureStatus> Judge(const ToolOutput& pkgutil,
                                                                      const ToolOutput& spctl);
};

}  // namespace trd::daemon::update
