#include "daemon/remote/access_proof.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "base/secret_bytes.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/access_key_labels.h"
#include "ipc/utf.h"

namespace trd::daemon::remote {

using host::interop::ArgumentException;

// ---- SDP helpers ----

namespace {

std::string_view TrimCr(std::string_view line) {
  while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f(line)` for each line split at "\n" (the line ending not included).
template <class F>
void ForEachLine(std::string_view sdp, F f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = sdp.find('\n', start);
    f(sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::optional<std::string> NormalFingerprint(std::string_view value) {
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string name(value.substr(0, space));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::size_t bytes = 0;
  if (name == "sha-256")
    bytes = 32;
  else if (name == "sha-384")
    bytes = 48;
  else if (name == "sha-512")
    bytes = 64;
  else
    return std::nullopt;
  std::string hex(TrimWhite(value.substr(space + 1)));
  for (char& c : hex) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (hex.size() != 3 * bytes - 1) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return std::nullopt;
    }
  }
  return name + " " + hex;
}

void AppendField(base::SecretBytes& input, std::span<const uint8_t> field) {
  const auto n = static_cast<uint32_t>(field.size());
  const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  input.Append(length);
  input.Append(field);
}

void AppendText(base::SecretBytes& input, std::string_view text) {
  if (!ipc::IsValidUtf8(text)) throw AccessProofException("A proof field isn't UTF-8 text.");
  AppendField(input, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::array<uint8_t, 32> ProofMac(const SessionKey& key, std::string_view role,
                                 const OfferProof& offer, const std::string* viewer_fingerprint,
                                 const std::array<uint8_t, 16>* answer_nonce) {
  base::SecretBytes input;
  AppendText(input, access_key_labels::kProof);
  AppendText(input, "1");
  AppendText(input, role);
  AppendText(input, offer.SessionId);
  AppendText(input, key.DeviceId);
  AppendField(input, key.KeyId);
  AppendText(input, offer.Operations);
  AppendText(input, offer.AgentFingerprint);
  if (viewer_fingerprint) AppendText(input, *viewer_fingerprint);
  AppendField(input, offer.Nonce);
  if (answer_nonce) AppendField(input, *answer_nonce);
  std::array<uint8_t, 32> mac{};
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.MacKey.data(), key.MacKey.size(),
                input.data(), input.size(), mac.data(), mac.size(), &length) == nullptr ||
      length != mac.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed.");
  }
  return mac;
}

// The fingerprint of one certificate (PEM) in normal form under the hash `name` ("sha-256",
// "sha-384" or "sha-512"); none when the text holds no certificate or the hash is another.
std::optional<std::string> CertificateFingerprint(const std::string& pem, std::string_view name) {
  const EVP_MD* md = name == "sha-256"   ? EVP_sha256()
                     : name == "sha-384" ? EVP_sha384()
                     : name == "sha-512" ? EVP_sha512()
                                         : nullptr;
  if (md == nullptr || pem.empty()) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  const bool read = PEM_read_bio(bio, &type, &header, &der, &length) == 1;
  BIO_free(bio);
  if (!read) ERR_clear_error();
  std::optional<std::string> print;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (read && std::string_view(type) == PEM_STRING_X509 && length > 0 &&
      EVP_Digest(der, static_cast<size_t>(length), digest, &size, md, nullptr) == 1) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(name);
    text += ' ';
    for (unsigned int i = 0; i < size; ++i) {
      if (i) text += ':';
      text += kHex[digest[i] >> 4];
      text += kHex[digest[i] & 0xF];
    }
    print = std::move(text);
  }
  OPENSSL_free(type);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return print;
}

}  // namespace

std::string LogText(const OfferProof& proof) {
  return "OfferProof { SessionId = " + proof.SessionId + ", Operations = " + proof.Operations +
         ", AgentFingerprint = " + proof.AgentFingerprint + " }";
}

std::string AccessProof::Operations(AllowedOperations operations) {
  std::vector<std::string_view> names = sessions::OperationWireNames(operations);
  std::sort(names.begin(), names.end());
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ',';
    text += names[i];
  }
  return text;
}

std::optional<std::string> AccessProof::CertificateProblem(
    std::string_view proved, const std::vector<std::string>& certificates) {
  const std::optional<std::string> normal = NormalFingerprint(proved);
  if (!normal) return "the fingerprint the answer proved can't be read";
  if (certificates.empty()) return "the viewer's DTLS certificate can't be read";
  const std::string_view name = std::string_view(*normal).substr(0, normal->find(' '));
  for (const std::string& certificate : certificates) {
    const std::optional<std::string> print = CertificateFingerprint(certificate, name);
    if (!print) return "the viewer's DTLS certificate can't be read";
    if (*print != *normal) return "the viewer's DTLS certificate isn't the one its answer proved";
  }
  return std::nullopt;
}

std::optional<std::string> AccessProof::Fingerprint(std::string_view sdp) {
  std::optional<std::string> found;
  bool bad = false;
  ForEachLine(sdp, [&](std::string_view raw) {
    if (bad) return;
    const std::string_view line = TrimCr(raw);
    constexpr std::string_view kPrefix = "a=fingerprint:";
    if (!line.starts_with(kPrefix)) return;
    std::optional<std::string> normal = NormalFingerprint(line.substr(kPrefix.size()));
    if (!normal || (found && *found != *normal)) {
      bad = true;
      return;
    }
    found = std::move(normal);
  });
  if (bad) return std::nullopt;
  return found;
}

std::optional<std::size_t> AccessProof::MediaStart(std::string_view sdp) {
  if (sdp.starts_with("m=")) return 0;
  for (std::size_t at = sdp.find('\n'); at != std::string_view::npos; at = sdp.find('\n', at + 1)) {
    if (sdp.substr(at + 1).starts_with("m=")) return at + 1;
  }
  return std::nullopt;
}

std::optional<AccessProof::TakenLine> AccessProof::TakeLine(std::string_view answer_sdp) {
  TakenLine taken;
  bool found = false;
  bool twice = false;
  std::size_t start = 0;
  while (start <= answer_sdp.size() && !twice) {
    const std::size_t end = answer_sdp.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? answer_sdp.size() : end + 1;
    const std::string_view with_ending = answer_sdp.substr(start, stop - start);
    const std::string_view line =
        TrimCr(end == std::string_view::npos ? with_ending
                                             : with_ending.substr(0, with_ending.size() - 1));
    if (!line.starts_with(kLinePrefix)) {
      taken.Rest += with_ending;
    } else if (line.starts_with(kVersionOnePrefix)) {
      if (found) twice = true;
      found = true;
      taken.Line = std::string(line);
    }
    // Any other access-proof line (another version, or too short) is dropped.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!found || twice) return std::nullopt;
  return taken;
}

SignedOffer AccessProof::SignOffer(const SessionKey* key,
                                   std::optional<std::string_view> session_id,
                                   AllowedOperations operations,
                                   std::optional<std::string_view> offer_sdp,
                                   std::optional<std::array<uint8_t, 16>> nonce) {
  if (key == nullptr) throw ArgumentException("key");
  if (!session_id) throw ArgumentException("sessionId");
  if (!offer_sdp) throw ArgumentException("offerSdp");
  std::optional<std::string> fingerprint = Fingerprint(*offer_sdp);
  if (!fingerprint)
    throw AccessProofException("The offer has no single DTLS fingerprint to prove.");
  const std::optional<std::size_t> media = MediaStart(*offer_sdp);
  if (!media) throw AccessProofException("The offer has no media section.");
  SignedOffer signed_offer;
  OfferProof& proof = signed_offer.Proof;
  if (nonce) {
    proof.Nonce = *nonce;
  } else if (RAND_bytes(proof.Nonce.data(), static_cast<int>(proof.Nonce.size())) != 1) {
    throw std::runtime_error("The system's secure random source failed.");
  }
  proof.SessionId = std::string(*session_id);
  proof.Operations = Operations(operations);
  proof.AgentFingerprint = std::move(*fingerprint);
  std::array<uint8_t, 32> mac = ProofMac(*key, "offer", proof, nullptr, nullptr);
  const std::string_view ending = offer_sdp->find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string line = std::string(kVersionOnePrefix) + Base64UrlEncode(key->KeyId) + " " +
                     Base64UrlEncode(proof.Nonce) + " " + Base64UrlEncode(mac) +
                     std::string(ending);
  base::SecureZero(mac.data(), mac.size());
  signed_offer.Sdp =
      std::string(offer_sdp->substr(0, *media)) + line + std::string(offer_sdp->substr(*media));
  return signed_offer;
}

AnswerCheck AccessProof::VerifyAnswer(const SessionKey* key, const OfferProof* offer,
                                      std::optional<std::string_view> answer_sdp) {
  if (key == nullptr) throw ArgumentException("key");
  if (offer == nullptr) throw ArgumentException("offer");
  if (!answer_sdp) throw ArgumentException("answerSdp");
  auto refused = [](std::string problem) { return AnswerCheck{std::nullopt, std::move(problem)}; };
  std::optional<std::string> fingerprint = Fingerprint(*answer_sdp);
  if (!fingerprint) return refused("the answer has no single DTLS fingerprint");
  std::optional<TakenLine> taken = TakeLine(*answer_sdp);
  if (!taken) return refused("the answer has no access proof, or more than one");

  const std::string_view fields_text =
      std::string_view(taken->Line).substr(kVersionOnePrefix.size());
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = fields_text.find(' ', start);
    fields.push_back(
        fields_text.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  constexpr std::size_t kLengths[] = {11, 22, 43};
  std::vector<uint8_t> decoded[3];
  bool malformed = fields.size() != 3;
  for (std::size_t i = 0; i < 3 && !malformed; ++i) {
    auto bytes = fields[i].size() == kLengths[i] ? Base64UrlDecode(fields[i]) : std::nullopt;
    if (!bytes)
      malformed = true;
    else
      decoded[i] = std::move(*bytes);
  }
  if (malformed) return refused("the answer's access proof is malformed");
  if (!std::equal(decoded[0].begin(), decoded[0].end(), key->KeyId.begin(), key->KeyId.end())) {
    return refused("the answer proves another access key");
  }
  std::array<uint8_t, 16> answer_nonce{};
  std::copy(decoded[1].begin(), decoded[1].end(), answer_nonce.begin());
  std::array<uint8_t, 32> expected = ProofMac(*key, "answer", *offer, &*fingerprint, &answer_nonce);
  const bool same = CRYPTO_memcmp(expected.data(), decoded[2].data(), expected.size()) == 0;
  base::SecureZero(expected.data(), expected.size());
  if (!same) return refused("the answer's access proof doesn't verify");
  return AnswerCheck{std::move(taken->Rest), std::nullopt};
}

}  // namespace trd::daemon::remote
