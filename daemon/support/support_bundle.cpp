#include "daemon/support/support_bundle.h"

#include <arpa/inet.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "daemon/host/interop/failure.h"
#include "daemon/support/zip_writer.h"
#include "ipc/utf.h"

namespace trd::daemon::support {

namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

std::unique_ptr<RegexPattern> Compile(std::u16string_view pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<RegexPattern> compiled(RegexPattern::compile(
      UnicodeString(false, pattern.data(), static_cast<int32_t>(pattern.size())), flags, where,
      status));
  if (U_FAILURE(status) || !compiled) {
    throw std::logic_error(std::string("A masking pattern doesn't compile: ") +
                           u_errorName(status));
  }
  return compiled;
}

// The four fixed patterns, compiled once for the process on first use and shared read-only.
struct FixedPatterns {
  std::unique_ptr<RegexPattern> search_domain;
  int32_t search_domain_group = 0;
  std::unique_ptr<RegexPattern> profile_name;
  std::unique_ptr<RegexPattern> ipv4;
  std::unique_ptr<RegexPattern> ipv6_candidate;
};

const FixedPatterns& Fixed() {
  static const FixedPatterns patterns = [] {
    FixedPatterns p;
    // Only "\n" ends a line for "^" and "$".
    p.search_domain = Compile(u"^\\s*search domain\\[\\d+\\]\\s*:\\s*(?<domain>\\S+)\\s*$",
                              UREGEX_MULTILINE | UREGEX_UNIX_LINES);
    UErrorCode status = U_ZERO_ERROR;
    p.search_domain_group =
        p.search_domain->groupNumberFromName(icu::UnicodeString(u"domain"), status);
    p.profile_name = Compile(u"(?<=[\\\\/]Users(?:\\\\/|[\\\\/]))[^\\\\/:*?\"<>|\\r\\n]+",
                             UREGEX_CASE_INSENSITIVE);
    p.ipv4 = Compile(
        u"(?<![\\w.])(?<!version[^\\r\\n\\d]{0,24})"
        u"(?:(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}"
        u"(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(?!\\w|\\.\\d)",
        UREGEX_CASE_INSENSITIVE);
    p.ipv6_candidate =
        Compile(u"(?<![\\w:.%])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?:%\\w+)?(?![\\w:])", 0);
    return p;
  }();
  return patterns;
}

// Every non-overlapping match from left to right replaced by what `replace` gives for it
// (none: the match stays). Replacements are literal.
template <class Replace>
std::u16string ReplaceAll(const RegexPattern& pattern, std::u16string_view text,
                          Replace&& replace) {
  const UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error("A masking pattern can't run.");
  std::u16string out;
  size_t last = 0;
  bool replaced = false;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const auto start = static_cast<size_t>(matcher->start(status));
    const auto end = static_cast<size_t>(matcher->end(status));
    const std::u16string_view match = text.substr(start, end - start);
    std::optional<std::u16string> replacement = replace(*matcher, match);
    if (!replacement) continue;
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(last, start - last));
    out.append(*replacement);
    last = end;
    replaced = true;
  }
  if (U_FAILURE(status)) throw std::runtime_error("A masking pattern failed on a text.");
  if (!replaced) return std::u16string(text);
  out.append(text.substr(last));
  return out;
}

bool GroupMatched(RegexMatcher& matcher, int32_t group) {
  UErrorCode status = U_ZERO_ERROR;
  return group > 0 && matcher.start(group, status) >= 0 && U_SUCCESS(status);
}

// The text forms of an IPv6 address, with "::" compression and an optional zone suffix.
bool IsIpv6(std::u16string_view text) {
  std::string ascii;
  for (char16_t c : text) {
    if (c == u'%') break;
    if (c > 0x7F) return false;
    ascii += static_cast<char>(c);
  }
  if (const size_t zone = text.find(u'%'); zone != std::u16string_view::npos) {
    if (zone + 1 >= text.size()) return false;
  }
  in6_addr address{};
  return ::inet_pton(AF_INET6, ascii.c_str(), &address) == 1;
}

bool IsWhiteSpace(char16_t c) { return u_isUWhiteSpace(c); }

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  UErrorCode status = U_ZERO_ERROR;
  return u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                          static_cast<int32_t>(b.size()), U_FOLD_CASE_DEFAULT, &status) == 0;
}

// Escapes every character that the pattern syntax would read as more than itself, as the
// common escape function does: \ * + ? | { [ ( ) ^ $ . # and white space.
std::u16string Escape(const std::u16string& name) {
  std::u16string out;
  for (char16_t c : name) {
    switch (c) {
      case u'\\':
      case u'*':
      case u'+':
      case u'?':
      case u'|':
      case u'{':
      case u'[':
      case u'(':
      case u')':
      case u'^':
      case u'$':
      case u'.':
      case u'#':
      case u' ':
        out += u'\\';
        out += c;
        break;
      case u'\t':
        out += u"\\t";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\r':
        out += u"\\r";
        break;
      case u'\f':
        out += u"\\f";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::u16string> AlternativesOf(const std::vector<std::string>& names) {
  std::vector<std::u16string> kept;
  for (const std::string& raw : names) {
    std::u16string name = ipc::ToUtf16(raw);
    size_t begin = 0, end = name.size();
    while (begin < end && IsWhiteSpace(name[begin])) ++begin;
    while (end > begin && IsWhiteSpace(name[end - 1])) --end;
    name = name.substr(begin, end - begin);
    while (!name.empty() && name.back() == u'.') name.pop_back();
    if (name.size() <= 2) continue;
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const std::u16string& k) {
      return SameIgnoringCase(k, name);
    });
    if (!seen) kept.push_back(std::move(name));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::u16string& a, const std::u16string& b) {
    return a.size() > b.size();
  });
  for (std::u16string& k : kept) k = Escape(k);
  return kept;
}

// The alternatives joined with "|" for ICU, which, unlike the escape's own syntax, reads a
// lone "}" as an error: every "}" of an escaped name is a literal one, and is quoted.
std::u16string Joined(const std::vector<std::u16string>& alternatives) {
  std::u16string joined;
  for (const std::u16string& a : alternatives) {
    if (!joined.empty()) joined += u'|';
    for (char16_t c : a) {
      if (c == u'}') joined += u'\\';
      joined += c;
    }
  }
  return joined;
}

}  // namespace

SupportMasking::SupportMasking(const std::vector<std::string>& computer_names,
                               const std::vector<std::string>& domains) {
  const std::vector<std::u16string> computers = AlternativesOf(computer_names);
  if (!computers.empty()) {
    computer_ = Compile(u"(?<![A-Za-z0-9_-])(?:" + Joined(computers) +
                            u")(?![A-Za-z0-9_-])(?<domain>(?:\\.[A-Za-z0-9-]+)*"
                            u"\\.[A-Za-z][A-Za-z0-9-]*(?![A-Za-z0-9_-]))?",
                        UREGEX_CASE_INSENSITIVE);
    UErrorCode status = U_ZERO_ERROR;
    domain_group_ = computer_->groupNumberFromName(icu::UnicodeString(u"domain"), status);
  }
  const std::vector<std::u16string> searched = AlternativesOf(domains);
  if (!searched.empty()) {
    domain_ =
        Compile(u"(?<![A-Za-z0-9_-])(?:" + Joined(searched) + u")(?![A-Za-z0-9_-]|\\.[A-Za-z0-9])",
                UREGEX_CASE_INSENSITIVE);
  }
}

SupportMasking::~SupportMasking() = default;

std::u16string SupportMasking::Mask(std::u16string_view text) const {
  std::u16string out = ReplaceAll(*Fixed().profile_name, text, [](RegexMatcher&, auto) {
    return std::optional<std::u16string>(u"<user>");
  });
  if (computer_) {
    out = ReplaceAll(*computer_, out, [this](RegexMatcher& m, auto) {
      return std::optional<std::u16string>(GroupMatched(m, domain_group_) ? u"<computer>.<domain>"
                                                                          : u"<computer>");
    });
  }
  if (domain_) {
    out = ReplaceAll(*domain_, out, [](RegexMatcher&, auto) {
      return std::optional<std::u16string>(u"<domain>");
    });
  }
  return out;
}

std::string SupportMasking::Mask(std::string_view utf8) const {
  return ipc::ToUtf8(Mask(std::u16string_view(ipc::ToUtf16(utf8))));
}

std::u16string SupportMasking::MaskAddresses(std::u16string_view text) {
  std::u16string out = ReplaceAll(*Fixed().ipv4, text, [](RegexMatcher&, auto) {
    return std::optional<std::u16string>(u"<ip>");
  });
  return ReplaceAll(*Fixed().ipv6_candidate, out,
                    [](RegexMatcher&, std::u16string_view match) -> std::optional<std::u16string> {
                      if (!IsIpv6(match)) return std::nullopt;
                      return u"<ip>";
                    });
}

std::string SupportMasking::MaskAddresses(std::string_view utf8) {
  return ipc::ToUtf8(MaskAddresses(std::u16string_view(ipc::ToUtf16(utf8))));
}

std::vector<std::string> SupportMasking::Alternatives(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::u16string& a : AlternativesOf(names)) out.push_back(ipc::ToUtf8(a));
  return out;
}

std::vector<std::string> MacSearchDomains::Of(std::string_view resolver_listing) {
  const std::u16string text = ipc::ToUtf16(resolver_listing);
  const FixedPatterns& fixed = Fixed();
  const UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> matcher(fixed.search_domain->matcher(input, status));
  std::vector<std::u16string> found;
  while (U_SUCCESS(status) && matcher->find(status)) {
    const UnicodeString group = matcher->group(fixed.search_domain_group, status);
    std::u16string domain(group.getBuffer(), static_cast<size_t>(group.length()));
    const bool seen = std::any_of(found.begin(), found.end(), [&](const std::u16string& d) {
      return SameIgnoringCase(d, domain);
    });
    if (!seen) found.push_back(std::move(domain));
  }
  std::vector<std::string> out;
  for (const std::u16string& d : found) out.push_back(ipc::ToUtf8(d));
  return out;
}

bool SupportBundle::IsName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view piece =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece) {
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!allowed) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::u16string SupportBundle::Tail(std::u16string text) {
  if (text.size() <= kTailUnits) return text;
  const size_t keep = kTailUnits - kTailHeader.size();
  std::u16string tail(kTailHeader);
  tail.append(std::u16string_view(text).substr(text.size() - keep));
  return tail;
}

void SupportBundle::Write(IByteWriter& output, const std::vector<SupportBundleFile>& files,
                          const SupportMasking& masking, UtcTime collected) {
  ZipWriter zip(output);
  try {
    std::set<std::string> names;  // lower-cased: names are ASCII
    for (const SupportBundleFile& file : files) {
      std::string lower = file.Name;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!IsName(file.Name) || !names.insert(lower).second) {
        throw host::interop::ArgumentException(
            "Not a file name the support file can hold, or one it holds already: " + file.Name,
            "files");
      }
      std::u16string text = Tail(ipc::ToUtf16(file.Text));
      if (file.MaskAddresses) text = SupportMasking::MaskAddresses(text);
      text = masking.Mask(text);
      // A surrogate half left alone (at the start of a cut tail) is written as U+FFFD.
      const std::string bytes = ipc::ToUtf8(text);
      zip.Add(file.Name, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              collected);
    }
  } catch (...) {
    try {
      zip.Close();
    } catch (...) {
      // The first failure is the one that counts.
    }
    throw;
  }
  zip.Close();
}

}  // namespace trd::daemon::support
