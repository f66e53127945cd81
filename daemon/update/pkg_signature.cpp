#include "daemon/update/pkg_signature.h"

#include <vector>

namespace trd::daemon::update {

namespace {

constexpr std::string_view kInstallerPrefix = "Developer ID Installer: ";
constexpr std::string_view kDistribution =
    "signed by a developer certificate issued by Apple for distribution";

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) return lines;
    text.remove_prefix(newline + 1);
  }
}

std::string_view Trim(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\v\f";
  size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && lower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool IsTeamCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> PkgSignature::Value(std::string_view text, std::string_view key,
                                               bool trim) {
  std::optional<std::string> value;
  int found = 0;
  for (std::string_view line : Lines(text)) {
    if (trim) {
      line = Trim(line);
    } else if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.substr(0, key.size()) != key) continue;
    if (++found > 1) return std::nullopt;
    value = std::string(line.substr(key.size()));
  }
  return value;
}

std::optional<std::string> PkgSignature::Leaf(std::string_view pkgutil_text) {
  const std::vector<std::string_view> lines = Lines(pkgutil_text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i]) != "Certificate Chain:") continue;
    if (i + 1 >= lines.size()) return std::nullopt;
    std::string_view next = Trim(lines[i + 1]);
    if (next.size() < 3 || next.substr(0, 3) != "1. ") return std::nullopt;
    return std::string(next.substr(3));
  }
  return std::nullopt;
}

std::optional<std::string> PkgSignature::TeamId(const std::optional<std::string>& leaf) {
  if (!leaf || leaf->size() < kInstallerPrefix.size() ||
      std::string_view(*leaf).substr(0, kInstallerPrefix.size()) != kInstallerPrefix ||
      leaf->back() != ')') {
    return std::nullopt;
  }
  const size_t open = leaf->rfind(" (");
  if (open == std::string::npos || open < kInstallerPrefix.size()) return std::nullopt;
  std::string team = leaf->substr(open + 2, leaf->size() - open - 3);
  if (team.size() != 10) return std::nullopt;
  for (char c : team) {
    if (!IsTeamCharacter(c)) return std::nullopt;
  }
  return team;
}

std::pair<std::optional<std::string>, SignatureStatus> PkgSignature::Judge(
    const ToolOutput& pkgutil, const ToolOutput& spctl) {
  const std::optional<std::string> leaf = Leaf(pkgutil.Text);
  const auto judged = [&](SignatureStatus status) { return std::pair{TeamId(leaf), status}; };
  if (!pkgutil.ExitCode) return judged(SignatureStatus::Unknown);
  const std::optional<std::string> status = Value(pkgutil.Text, "Status: ", true);
  if (status == "no signature") return judged(SignatureStatus::NotSigned);
  if (status && ContainsIgnoringCase(*status, "revoked")) return judged(SignatureStatus::Revoked);
  if (*pkgutil.ExitCode != 0 || !status) return judged(SignatureStatus::Invalid);
  if (*status != kDistribution || !leaf || leaf->size() < kInstallerPrefix.size() ||
      std::string_view(*leaf).substr(0, kInstallerPrefix.size()) != kInstallerPrefix) {
    return judged(SignatureStatus::Untrusted);
  }
  if (!spctl.ExitCode) return judged(SignatureStatus::RevocationUnknown);
  if (*spctl.ExitCode != 0) return judged(SignatureStatus::AssessmentRejected);
  if (Value(spctl.Text, "source=", false) != "Notarized Developer ID") {
    return judged(SignatureStatus::AssessmentRejected);
  }
  return judged(Value(spctl.Text, "origin=", false) == leaf ? SignatureStatus::Valid
                                                            : SignatureStatus::AssessmentRejected);
}

}  // namespace trd::daemon::update
