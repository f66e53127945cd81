// The support file's archive: the collected texts as deflated ZIP entries, each cut to a
// bounded tail and masked on the way. Masking removes what identifies the machine and its
// people: account names in home-folder paths (always), the machine's own names with their DNS
// suffixes and the search domains of its network (always), and IPv4 and IPv6 addresses (for
// the entries that ask for it: the logs and the unified log).
//
// The patterns run on ICU's regular expressions: ordered alternation, bounded variable-length
// lookbehind, named groups, Unicode classes and locale-independent case-insensitive matching.
// Lengths count UTF-16 code units.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

#include "daemon/support/byte_stream.h"

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace trd::daemon::support {

struct SupportBundleFile {
  std::string Name;  // the entry's path in the archive
  std::string Text;  // UTF-8
  bool MaskAddresses = false;
  friend bool operator==(const SupportBundleFile&, const SupportBundleFile&) = default;
};

class SupportMasking {
 public:
  // Builds the computer pattern from the names and the domain pattern from the domains, each
  // only when something survives `Alternatives`.
  SupportMasking(const std::vector<std::string>& computer_names,
                 const std::vector<std::string>& domains = {});
  ~SupportMasking();
  SupportMasking(const SupportMasking&) = delete;
  SupportMasking& operator=(const SupportMasking&) = delete;

  // Account names in home-folder paths become "<user>", computer names "<computer>" (with a
  // DNS suffix "<computer>.<domain>"), search domains "<domain>".
  std::u16string Mask(std::u16string_view text) const;
  std::string Mask(std::string_view utf8) const;
  // IPv4 addresses, then IPv6 addresses (those that parse), become "<ip>".
  static std::u16string MaskAddresses(std::u16string_view text);
  static std::string MaskAddresses(std::string_view utf8);

  // The names cleaned (trimmed, trailing dots removed, longer than 2), deduplicated ignoring
  // case, longest first, escaped to match themselves literally.
  static std::vector<std::string> Alternatives(const std::vector<std::string>& names);

  bool HasComputerPattern() const { return computer_ != nullptr; }
  bool HasDomainPattern() const { return domain_ != nullptr; }

 private:
  std::unique_ptr<icu::RegexPattern> computer_;
  std::unique_ptr<icu::RegexPattern> domain_;
  int32_t domain_group_ = 0;
};

struct MacSearchDomains {
  // The distinct search domains of a resolver listing ("search domain[0] : corp.example.com").
  static std::vector<std::string> Of(std::string_view resolver_listing);
};

struct SupportBundle {
  using UtcTime = std::chrono::system_clock::time_point;
  static constexpr size_t kTailUnits = 8'388'608;
  static constexpr std::u16string_view kTailHeader = u"[Only the end of this file is included.]\n";

  // The archive of `files`, in their order, each entry modified at `collected`. A name that
  // `IsName` refuses, or one already written (ignoring case), fails with an argument error
  // ("files"); the archive is closed in every case.
  static void Write(IByteWriter& output, const std::vector<SupportBundleFile>& files,
                    const SupportMasking& masking, UtcTime collected);
  // Pieces between "/" of "a" to "z", "0" to "9", "-", "." and "_", none empty, "." or "..".
  static bool IsName(std::string_view name);
  // The text itself, or the header and its last units, exactly `kTailUnits` long.
  static std::u16string Tail(std::u16string text);
};

}  // namespace trd::daemon::support
