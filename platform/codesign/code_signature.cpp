#include "platform/codesign/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/decimal.h"
#include "base/hex_text.h"
#include "base/posix_files.h"
#include "platform/codesign/maker_build.h"

namespace trd::platform::codesign {
namespace {

constexpr std::string_view kMagic = "code-signature 1";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // only lower case is the form
}

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHex(std::string_view hex) {
  if (hex.size() != N * 2) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The file's length and SHA-256, read from its start; none when it can't be read.
struct Digest {
  uint64_t size = 0;
  Sha256 sha256{};
};
std::optional<Digest> DigestOf(int file) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<uint8_t> buffer(1 << 16);
  Digest d;
  for (;;) {
    ssize_t n = ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(d.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
      return std::nullopt;
    d.size += static_cast<uint64_t>(n);
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d.sha256.data(), &length) != 1 || length != d.sha256.size())
    return std::nullopt;
  return d;
}

// The lines of `text`, each ended by "\n"; none when the last one isn't ended.
std::optional<std::vector<std::string_view>> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value of a "<key> <value>" line.
std::optional<std::string_view> Field(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key ||
      line[key.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

bool AllOf(std::string_view text, size_t max, bool (*allowed)(char)) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}
bool Alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IdentifierChar(char c) { return Alnum(c) || c == '.' || c == '-' || c == '_'; }

// A quoted requirement value: printable ASCII without the quote itself.
std::optional<std::string> Quoted(std::string_view text) {
  if (text.size() < 3 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string_view inner = text.substr(1, text.size() - 2);
  for (char c : inner) {
    if (c < 0x20 || c > 0x7e || c == '"') return std::nullopt;
  }
  return std::string(inner);
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view hex) { return ParseHex<32>(hex); }

struct SigningKey::Key {
  Pkey pkey;
};

SigningKey::SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::Generate() {
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (made == nullptr) throw std::runtime_error("An Ed25519 key couldn't be made.");
  auto key = std::make_unique<Key>();
  key->pkey.reset(made);
  return SigningKey(std::move(key));
}

std::optional<SigningKey> SigningKey::FromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
  auto key = std::make_unique<Key>();
  key->pkey = std::move(pkey);
  return SigningKey(std::move(key));
}

std::string SigningKey::ToPem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_->pkey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    throw std::runtime_error("The key couldn't be written.");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

PublicKey SigningKey::Public() const {
  PublicKey out{};
  size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), out.data(), &length) != 1 ||
      length != out.size()) {
    throw std::runtime_error("The public key couldn't be read.");
  }
  return out;
}

Signature SigningKey::Sign(std::span<const uint8_t> message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  Signature out{};
  size_t length = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    throw std::runtime_error("The statement couldn't be signed.");
  }
  return out;
}

bool Verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool SignedStatement::IsIdentifier(std::string_view text) {
  return AllOf(text, 255, IdentifierChar);
}
bool SignedStatement::IsTeam(std::string_view text) { return AllOf(text, 64, Alnum); }

std::string SignedStatement::Text() const {
  std::string out(kMagic);
  out += "\nidentifier " + identifier;
  out += "\nteam " + team;
  out += "\nkey " + base::LowerHex(signer);
  out += "\nsize " + std::to_string(size);
  out += "\nsha256 " + base::LowerHex(sha256);
  out += "\n";
  return out;
}

std::string CodeSignature::Text() const {
  return statement.Text() + "signature " + base::LowerHex(signature) + "\n";
}

std::optional<CodeSignature> CodeSignature::Parse(std::string_view text) {
  if (text.size() > kMaxBytes) return std::nullopt;
  std::optional<std::vector<std::string_view>> lines = Lines(text);
  if (!lines || lines->size() != 7 || (*lines)[0] != kMagic) return std::nullopt;
  auto identifier = Field((*lines)[1], "identifier");
  auto team = Field((*lines)[2], "team");
  auto key = Field((*lines)[3], "key");
  auto size = Field((*lines)[4], "size");
  auto sha = Field((*lines)[5], "sha256");
  auto signature = Field((*lines)[6], "signature");
  if (!identifier || !team || !key || !size || !sha || !signature) return std::nullopt;
  CodeSignature s;
  if (!SignedStatement::IsIdentifier(*identifier) || !SignedStatement::IsTeam(*team))
    return std::nullopt;
  s.statement.identifier = std::string(*identifier);
  s.statement.team = std::string(*team);
  auto signer = ParseHex<32>(*key);
  auto length = base::ParseDecimal<uint64_t>(*size);
  auto digest = ParseHex<32>(*sha);
  auto sig = ParseHex<64>(*signature);
  if (!signer || !length || !digest || !sig) return std::nullopt;
  s.statement.signer = *signer;
  s.statement.size = *length;
  s.statement.sha256 = *digest;
  s.signature = *sig;
  // One text for one signature: a number written another way ("012") is not the form.
  if (s.Text() != text) return std::nullopt;
  return s;
}

std::optional<CodeRequirement> CodeRequirement::Parse(std::string_view text) {
  CodeRequirement r;
  bool anchored = false;
  for (;;) {
    size_t next = text.find(" and ");
    std::string_view clause = text.substr(0, next);
    if (auto name = Field(clause, "anchor")) {
      if (anchored || !AllOf(*name, 64, Alnum)) return std::nullopt;
      r.anchor = std::string(*name);
      anchored = true;
    } else if (auto id = Field(clause, "identifier")) {
      auto value = Quoted(*id);
      if (r.identifier || !value) return std::nullopt;
      r.identifier = std::move(value);
    } else if (auto team = Field(clause, "team")) {
      auto value = Quoted(*team);
      if (r.team || !value) return std::nullopt;
      r.team = std::move(value);
    } else {
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    text.remove_prefix(next + 5);
  }
  if (!anchored) return std::nullopt;
  return r;
}

std::string_view MakerTeamId() { return maker_build::kTeamId; }

TrustAnchors TrustAnchors::Maker() {
  TrustAnchors anchors;
  if (std::optional<PublicKey> key = ParsePublicKey(maker_build::kPublicKey)) {
    anchors.keys.emplace("maker", *key);
  }
  return anchors;
}

std::string_view LogName(CodeCheck check) {
  switch (check) {
    case CodeCheck::Satisfied:
      return "Satisfied";
    case CodeCheck::NotSigned:
      return "NotSigned";
    case CodeCheck::SignatureMalformed:
      return "SignatureMalformed";
    case CodeCheck::SignatureInvalid:
      return "SignatureInvalid";
    case CodeCheck::UntrustedSigner:
      return "UntrustedSigner";
    case CodeCheck::Modified:
      return "Modified";
    case CodeCheck::RequirementNotMet:
      return "RequirementNotMet";
    case CodeCheck::Unreadable:
      return "Unreadable";
    case CodeCheck::BadRequirement:
      return "BadRequirement";
    case CodeCheck::ProcessGone:
      return "ProcessGone";
    case CodeCheck::Traced:
      return "Traced";
    case CodeCheck::ForeignCode:
      return "ForeignCode";
    case CodeCheck::NotConnectingCode:
      return "NotConnectingCode";
    case CodeCheck::Dumpable:
      return "Dumpable";
  }
  return "Unknown";
}

std::string CodeSigning::SignaturePathOf(std::string_view path) {
  return std::string(path) + std::string(kSignatureSuffix);
}

CodeCheck CodeSigning::CheckFile(int file, const std::optional<std::string>& signature_text,
                                 const CodeRequirement& requirement, const TrustAnchors& anchors) {
  if (!signature_text) return CodeCheck::NotSigned;
  std::optional<CodeSignature> signature = CodeSignature::Parse(*signature_text);
  if (!signature) return CodeCheck::SignatureMalformed;
  const SignedStatement& s = signature->statement;
  // The statement first, so that only a trusted signer's file is ever read whole.
  std::string statement = s.Text();
  if (!Verify(s.signer,
              std::span(reinterpret_cast<const uint8_t*>(statement.data()), statement.size()),
              signature->signature)) {
    return CodeCheck::SignatureInvalid;
  }
  auto anchor = anchors.keys.find(requirement.anchor);
  if (anchor == anchors.keys.end() || anchor->second != s.signer) {
    return CodeCheck::UntrustedSigner;
  }
  if ((requirement.identifier && *requirement.identifier != s.identifier) ||
      (requirement.team && *requirement.team != s.team)) {
    return CodeCheck::RequirementNotMet;
  }
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return CodeCheck::Unreadable;
  if (static_cast<uint64_t>(st.st_size) != s.size) return CodeCheck::Modified;
  std::optional<Digest> digest = DigestOf(file);
  if (!digest) return CodeCheck::Unreadable;
  if (digest->size != s.size || digest->sha256 != s.sha256) return CodeCheck::Modified;
  return CodeCheck::Satisfied;
}

std::optional<std::string> CodeSigning::ReadSignature(const std::string& path, bool* failed) {
  *failed = false;
  // Not blocking on a FIFO put in the signature's place, and no terminal taken over.
  base::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    *failed = true;
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      base::ReadUpTo(fd.Get(), CodeSignature::kMaxBytes, text) != 0 ||
      text.size() > CodeSignature::kMaxBytes) {
    *failed = true;
    return std::nullopt;
  }
  return text;
}

CodeCheck CodeSigning::CheckPath(const std::string& path, std::string_view requirement_text,
                                 const TrustAnchors& anchors) {
  std::optional<CodeRequirement> requirement = CodeRequirement::Parse(requirement_text);
  if (!requirement) return CodeCheck::BadRequirement;
  base::UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.Valid()) return CodeCheck::Unreadable;
  bool failed = false;
  std::optional<std::string> signature = ReadSignature(SignaturePathOf(path), &failed);
  if (failed) return CodeCheck::Unreadable;
  return CheckFile(file.Get(), signature, *requirement, anchors);
}

CodeSignature CodeSigning::Sign(int file, const SigningKey& key, std::string_view identifier,
                                std::string_view team) {
  if (!SignedStatement::IsIdentifier(identifier))
    throw std::invalid_argument("An identifier is 1 to 255 of A-Z, a-z, 0-9, '.', '-' and '_'.");
  if (!SignedStatement::IsTeam(team))
    throw std::invalid_argument("A team is 1 to 64 of A-Z, a-z and 0-9.");
  std::optional<Digest> digest = DigestOf(file);
  if (!digest) throw std::runtime_error("The file couldn't be read.");
  CodeSignature s;
  s.statement.identifier = std::string(identifier);
  s.statement.team = std::string(team);
  s.statement.signer = key.Public();
  s.statement.size = digest->size;
  s.statement.sha256 = digest->sha256;
  std::string statement = s.statement.Text();
  s.signature =
      key.Sign(std::span(reinterpret_cast<const uint8_t*>(statement.data()), statement.size()));
  return s;
}

void CodeSigning::SignPath(const std::string& path, const SigningKey& key,
                           std::string_view identifier, std::string_view team) {
  base::UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.Valid())
    throw std::runtime_error(path + " couldn't be opened: " + std::strerror(errno));
  std::string text = Sign(file.Get(), key, identifier, team).Text();
  std::string target = SignaturePathOf(path);
  std::string temporary = target + ".part";
  base::UniqueDescriptor out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  bool written =
      out.Valid() &&
      ::write(out.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      ::fsync(out.Get()) == 0;
  out.Reset();
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error(target + " couldn't be written: " + std::strerror(error));
  }
}

}  // namespace trd::platform::codesign
