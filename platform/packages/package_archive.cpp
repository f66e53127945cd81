#include "platform/packages/package_archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/posix_files.h"

namespace trd::platform::packages {

namespace {

constexpr std::string_view kMagic = "trd-pkg 1\n";
constexpr size_t kMaxHeader = 2048;

// A reader of the package's bytes that counts where it is.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // One header line without its "\n"; none at the end of the file or for an over-long line.
  std::optional<std::string> Line() {
    std::string line;
    for (;;) {
      if (!Fill()) return std::nullopt;
      const char* begin = buffer_ + at_;
      const char* end = buffer_ + filled_;
      const char* newline = std::find(begin, end, '\n');
      line.append(begin, newline);
      at_ += static_cast<size_t>(newline - begin);
      if (line.size() > kMaxHeader) return std::nullopt;
      if (newline != end) {
        ++at_;
        offset_ += line.size() + 1;
        return line;
      }
    }
  }
  // Exactly `size` bytes; none when the file ends first.
  bool Bytes(uint64_t size, std::string& out) {
    out.clear();
    out.reserve(static_cast<size_t>(size));
    while (out.size() < size) {
      if (!Fill()) return false;
      size_t take = std::min<uint64_t>(filled_ - at_, size - out.size());
      out.append(buffer_ + at_, take);
      at_ += take;
    }
    offset_ += size;
    return true;
  }
  // Passes over `size` bytes; false when the file ends first.
  bool Skip(uint64_t size) {
    const uint64_t buffered = std::min<uint64_t>(filled_ - at_, size);
    at_ += static_cast<size_t>(buffered);
    const uint64_t rest = size - buffered;
    if (rest > 0) {
      const off_t here = ::lseek(fd_, 0, SEEK_CUR);
      struct stat st {};
      if (here < 0 || ::fstat(fd_, &st) != 0) {
        failed_ = true;
        return false;
      }
      if (rest > static_cast<uint64_t>(st.st_size - here)) return false;
      if (::lseek(fd_, static_cast<off_t>(rest), SEEK_CUR) < 0) {
        failed_ = true;
        return false;
      }
    }
    offset_ += size;
    return true;
  }
  bool AtEnd() { return !Fill(); }
  uint64_t Offset() const { return offset_; }
  bool Failed() const { return failed_; }

 private:
  bool Fill() {
    if (at_ < filled_) return true;
    at_ = filled_ = 0;
    for (;;) {
      ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed_ = true;
      if (got <= 0) return false;
      filled_ = static_cast<size_t>(got);
      return true;
    }
  }

  int fd_;
  char buffer_[65536];
  size_t at_ = 0;
  size_t filled_ = 0;
  uint64_t offset_ = 0;
  bool failed_ = false;
};

std::optional<uint64_t> Number(std::string_view text, int base) {
  uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits off the next space-separated field.
std::string_view Field(std::string_view& rest) {
  size_t space = rest.find(' ');
  std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

std::optional<codesign::Sha256> DigestOf(int fd, uint64_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(65536);
  uint64_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), length - done),
                          static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  codesign::Sha256 digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::string PackageInfo::Text() const {
  return "identifier=" + identifier + "\nversion=" + version +
         "\ninstall-location=" + install_location + "\n";
}

std::optional<PackageInfo> PackageInfo::Parse(std::string_view text) {
  PackageInfo info;
  bool seen[3] = {false, false, false};
  while (!text.empty()) {
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    int which = key == "identifier" ? 0 : key == "version" ? 1 : key == "install-location" ? 2 : -1;
    if (which < 0 || seen[which] || value.empty()) return std::nullopt;
    seen[which] = true;
    (which == 0 ? info.identifier : which == 1 ? info.version : info.install_location) = value;
  }
  if (!seen[0] || !seen[1] || !seen[2] || info.install_location.front() != '/') return std::nullopt;
  return info;
}

const PackageEntry* PackageContents::Find(std::string_view name) const {
  for (const PackageEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool PackageArchive::IsEntryName(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('\n') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string PackageArchive::Write(const std::vector<PackageEntry>& entries) {
  std::string out(kMagic);
  char mode[16];
  for (const PackageEntry& entry : entries) {
    std::snprintf(mode, sizeof mode, "%o", entry.mode & 0777);
    if (entry.kind == PackageEntry::Kind::Directory) {
      out += "D " + std::string(mode) + " " + entry.name + "\n";
    } else {
      out += "F " + std::string(mode) + " " + std::to_string(entry.data.size()) + " " + entry.name +
             "\n";
      out += entry.data;
    }
  }
  out += "E\n";
  return out;
}

std::string PackageArchive::Sign(std::string unsigned_package, const codesign::SigningKey& key,
                                 std::string_view identifier, std::string_view team) {
  codesign::SignedStatement statement;
  statement.identifier = std::string(identifier);
  statement.team = std::string(team);
  statement.signer = key.Public();
  statement.size = unsigned_package.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  unsigned int size = 0;
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(context.get(), unsigned_package.data(), unsigned_package.size());
  EVP_DigestFinal_ex(context.get(), statement.sha256.data(), &size);
  codesign::CodeSignature signature;
  signature.statement = statement;
  const std::string text = statement.Text();
  signature.signature = key.Sign({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  const std::string signature_text = signature.Text();
  unsigned_package += "S " + std::to_string(signature_text.size()) + "\n" + signature_text;
  return unsigned_package;
}

std::optional<PackageContents> PackageArchive::Read(int fd, PackageError& error) {
  const auto fail = [&](std::string reason) -> std::optional<PackageContents> {
    error.reason = std::move(reason);
    return std::nullopt;
  };
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("it can't be read from its start");
  Reader reader(fd);
  std::optional<std::string> magic = reader.Line();
  if (!magic || *magic + "\n" != kMagic) return fail("it isn't a package");
  PackageContents contents;
  std::unordered_set<std::string> names;
  uint64_t total = 0;
  for (;;) {
    std::optional<std::string> line = reader.Line();
    if (!line) return fail(reader.Failed() ? "it can't be read" : "it ends inside its contents");
    std::string_view rest = *line;
    std::string_view kind = Field(rest);
    if (kind == "E" && rest.empty()) break;
    if (contents.entries.size() >= PackageContents::kMaxEntries)
      return fail("it has too many entries");
    PackageEntry entry;
    std::optional<uint64_t> mode = Number(Field(rest), 8);
    if (!mode || *mode > 0777) return fail("an entry's header is malformed");
    entry.mode = static_cast<uint32_t>(*mode);
    if (kind == "F") {
      std::optional<uint64_t> size = Number(Field(rest), 10);
      if (!size || *size > PackageContents::kMaxBytes - total) return fail("an entry is too large");
      total += *size;
      entry.name = std::string(rest);
      if (!IsEntryName(entry.name)) return fail("an entry's name isn't a plain relative path");
      entry.offset = reader.Offset();
      entry.size = *size;
      if (!reader.Skip(*size)) return fail("it ends inside a file");
    } else if (kind == "D") {
      entry.kind = PackageEntry::Kind::Directory;
      entry.name = std::string(rest);
      if (!IsEntryName(entry.name)) return fail("an entry's name isn't a plain relative path");
    } else {
      return fail("an entry's header is malformed");
    }
    if (!names.insert(entry.name).second) return fail("an entry is there twice");
    contents.entries.push_back(std::move(entry));
  }
  contents.signed_length = reader.Offset();
  if (reader.AtEnd()) {
    if (reader.Failed()) return fail("it can't be read");
    return contents;
  }
  std::optional<std::string> line = reader.Line();
  std::string_view rest = line ? std::string_view(*line) : std::string_view();
  std::optional<uint64_t> size;
  if (Field(rest) == "S") size = Number(rest, 10);
  std::string signature;
  if (!size || *size > codesign::CodeSignature::kMaxBytes || !reader.Bytes(*size, signature) ||
      !reader.AtEnd()) {
    return fail("its signature part is malformed");
  }
  contents.signature = std::move(signature);
  return contents;
}

bool PackageArchive::ReadData(int fd, const PackageEntry& entry, uint64_t limit, std::string& out) {
  out.clear();
  if (entry.kind != PackageEntry::Kind::File || entry.size > limit) return false;
  out.resize(static_cast<size_t>(entry.size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(entry.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string PackageTrust::Leaf() const {
  if (!certificate) return {};
  return "Developer ID Installer: " + certificate->name + " (" + certificate->team + ")";
}

std::vector<InstallerCertificate> InstallerCertificates::Load(const std::string& path) {
  std::vector<InstallerCertificate> certificates;
  base::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return certificates;
  }
  std::string text;
  if (base::ReadUpTo(fd.Get(), 1 << 20, text) != 0 || text.size() > (1 << 20)) return certificates;
  std::string_view all = text;
  while (!all.empty()) {
    size_t newline = all.find('\n');
    std::string_view line = all.substr(0, newline);
    all = newline == std::string_view::npos ? std::string_view() : all.substr(newline + 1);
    std::string_view rest = line;
    std::optional<codesign::PublicKey> key = codesign::ParsePublicKey(Field(rest));
    std::string_view team = Field(rest);
    if (!key || !codesign::SignedStatement::IsTeam(team) || rest.empty()) continue;
    certificates.push_back({*key, std::string(team), std::string(rest)});
  }
  return certificates;
}

PackageTrust InstallerCertificates::Check(int fd, const PackageContents& contents,
                                          const std::vector<InstallerCertificate>& certificates) {
  PackageTrust trust;
  if (!contents.signature) return trust;
  trust.check = SignatureCheck::Broken;
  std::optional<codesign::CodeSignature> signature =
      codesign::CodeSignature::Parse(*contents.signature);
  if (!signature) return trust;
  const codesign::SignedStatement& statement = signature->statement;
  const std::string text = statement.Text();
  if (!codesign::Verify(statement.signer,
                        {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                        signature->signature) ||
      statement.size != contents.signed_length) {
    return trust;
  }
  std::optional<codesign::Sha256> digest = DigestOf(fd, contents.signed_length);
  if (!digest || *digest != statement.sha256) return trust;
  trust.statement = statement;
  trust.check = SignatureCheck::Untrusted;
  for (const InstallerCertificate& certificate : certificates) {
    if (certificate.key == statement.signer && certificate.team == statement.team) {
      trust.check = SignatureCheck::Trusted;
      trust.certificate = certificate;
      break;
    }
  }
  return trust;
}

}  // namespace trd::platform::packages
