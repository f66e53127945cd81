#include "daemon/update/installer_trust.h"

#include <unicode/uchar.h>

#include "ipc/utf.h"

namespace trd::daemon::update {

std::string_view LogName(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::Unknown:
      return "Unknown";
    case SignatureStatus::Valid:
      return "Valid";
    case SignatureStatus::NotSigned:
      return "NotSigned";
    case SignatureStatus::Invalid:
      return "Invalid";
    case SignatureStatus::Untrusted:
      return "Untrusted";
    case SignatureStatus::Revoked:
      return "Revoked";
    case SignatureStatus::RevocationUnknown:
      return "RevocationUnknown";
    case SignatureStatus::AssessmentRejected:
      return "AssessmentRejected";
  }
  return "Unknown";
}

std::string_view LogName(InstallerVerdict verdict) {
  switch (verdict) {
    case InstallerVerdict::Trusted:
      return "Trusted";
    case InstallerVerdict::Empty:
      return "Empty";
    case InstallerVerdict::TooLarge:
      return "TooLarge";
    case InstallerVerdict::HashMismatch:
      return "HashMismatch";
    case InstallerVerdict::SignatureRejected:
      return "SignatureRejected";
    case InstallerVerdict::WrongPublisher:
      return "WrongPublisher";
    case InstallerVerdict::VersionMismatch:
      return "VersionMismatch";
    case InstallerVerdict::NotNewer:
      return "NotNewer";
  }
  return "Trusted";
}

bool InstallerPublisher::Names(const std::optional<std::string>& signer) const {
  if (!signer) return false;
  if (!IgnoreCase) return *signer == Signer;
  if (signer->size() != Signer.size()) return false;
  for (size_t i = 0; i < Signer.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower((*signer)[i]) != lower(Signer[i])) return false;
  }
  return true;
}

InstallerVerdict UpdateTrust::CheckFile(const InstallerFacts& facts,
                                        const std::optional<std::string>& sha256,
                                        const std::optional<host::AgentVersion>& version,
                                        const InstallerPublisher& publisher) {
  if (facts.Length <= 0) return InstallerVerdict::Empty;
  if (facts.Length > kMaxBytes) return InstallerVerdict::TooLarge;
  if (sha256 && facts.Sha256 != sha256) return InstallerVerdict::HashMismatch;
  if (facts.Signature != SignatureStatus::Valid) return InstallerVerdict::SignatureRejected;
  if (!publisher.Names(facts.Signer)) return InstallerVerdict::WrongPublisher;
  if (!version) return InstallerVerdict::Trusted;
  return facts.FileVersion == version ? InstallerVerdict::Trusted
                                      : InstallerVerdict::VersionMismatch;
}

InstallerVerdict UpdateTrust::CheckUpdate(const InstallerFacts& facts,
                                          const UpdaterRequest& request,
                                          const host::AgentVersion& installed,
                                          const InstallerPublisher& publisher) {
  const InstallerVerdict verdict = CheckFile(facts, request.Sha256, request.Version, publisher);
  if (verdict != InstallerVerdict::Trusted) return verdict;
  return request.Version > installed ? InstallerVerdict::Trusted : InstallerVerdict::NotNewer;
}

std::optional<std::string> SignerNames::ForDisplay(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr size_t kUnits = 64;
  const std::u16string units = ipc::ToUtf16(*text);
  const size_t kept = std::min(units.size(), kUnits);
  std::string out;
  for (size_t i = 0; i < kept;) {
    const char16_t unit = units[i];
    char32_t scalar = unit;
    size_t width = 1;
    bool ill_formed = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < kept && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        scalar = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        width = 2;
      } else {
        ill_formed = true;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      ill_formed = true;
    }
    const int8_t category = u_charType(static_cast<UChar32>(scalar));
    const bool unsafe = ill_formed || category == U_LINE_SEPARATOR ||
                        category == U_PARAGRAPH_SEPARATOR || category == U_CONTROL_CHAR ||
                        category == U_FORMAT_CHAR;
    for (size_t k = 0; k < width; ++k) {
      if (unsafe) ipc::AppendUtf8(out, ipc::kReplacementCharacter);
    }
    if (!unsafe) ipc::AppendUtf8(out, scalar);
    i += width;
  }
  if (units.size() > kUnits) out += "...";
  return out;
}

}  // namespace trd::daemon::update
